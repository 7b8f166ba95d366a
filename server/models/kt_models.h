#pragma once
/* The C interface of the model crate (src/lib.rs). Every function may be called from any thread;
 * strings handed out are freed with kt_string_free, word lists with kt_words_free. */
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

void kt_string_free(char* s);
char* kt_hub_default_cache(void);

/* Told the bytes done and in all; answers 0 to stop the download (it resumes at the next fetch). */
typedef int32_t (*kt_progress_fn)(void* user, uint64_t done, uint64_t total);
int kt_hub_fetch(const char* repo, const char* revision, const char* const* files, size_t count,
                 const char* cache, kt_progress_fn progress, void* user, char** snapshot, char** error);

int kt_speech_prepare(const char* model_dir, const char* out_dir, char** path, char** error);

typedef struct KtSpeech KtSpeech;
KtSpeech* kt_speech_load(const char* path, char** error);
void kt_speech_free(KtSpeech* model);

typedef struct {
  int32_t threads;
  int32_t beam_size;    /* 0 or 1: greedy */
  int32_t trim_context; /* encode only the context the audio needs */
  float min_context;    /* seconds of context at least when trimmed; 0: 6 s */
  const char* prompt;   /* may be NULL */
  int32_t (*abort)(void* user);
  void* abort_user;
} KtSpeechOptions;

typedef struct {
  char* text;
  float start;
  float end;
  float probability;
} KtWord;

int kt_speech_transcribe(const KtSpeech* model, const float* samples, size_t count,
                         const KtSpeechOptions* options, KtWord** words, size_t* word_count, char** error);
void kt_words_free(KtWord* words, size_t count);

/* ---- Text generation (src/text.rs): a Llama-family chat model on the CPU, greedy. ---- */
typedef struct KtText KtText;
KtText* kt_text_load(const char* dir, char** error);
void kt_text_free(KtText* model);
int64_t kt_text_count_tokens(const KtText* model, const char* text); /* -1 on error */
int64_t kt_text_context(const KtText* model);

typedef struct {
  int32_t threads;    /* 0: one per core */
  int32_t max_tokens; /* of the answer */
  int32_t nice;       /* added to the workers' nice value */
  int32_t (*abort)(void* user);
  void* abort_user;
} KtTextOptions;

int kt_text_chat(const KtText* model, const char* system, const char* user, const KtTextOptions* options,
                 char** answer, char** error);

#ifdef __cplusplus
}
#endif
