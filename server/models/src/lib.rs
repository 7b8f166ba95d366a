//! The bundled backend's model work behind a small C interface (kt_models.h): model files from the hub,
//! the speech model's one-time conversion, and speech recognition.
//!
//! Every function may be called from any thread. Strings handed out are freed with kt_string_free,
//! results with kt_words_free. No function panics across the interface: a panic aborts (panic = "abort").
pub mod convert;
pub mod hub;
pub mod speech;

use std::ffi::{c_char, c_void, CStr, CString};
use std::path::{Path, PathBuf};
use std::ptr;

fn text(p: *const c_char) -> Option<String> {
    if p.is_null() {
        return None;
    }
    unsafe { CStr::from_ptr(p) }.to_str().ok().map(|s| s.to_string())
}

fn hand_out(s: String) -> *mut c_char {
    CString::new(s.replace('\0', " ")).map(|c| c.into_raw()).unwrap_or(ptr::null_mut())
}

fn fail(error: *mut *mut c_char, message: String) -> i32 {
    if !error.is_null() {
        unsafe { *error = hand_out(message) };
    }
    -1
}

#[no_mangle]
pub extern "C" fn kt_string_free(s: *mut c_char) {
    if !s.is_null() {
        drop(unsafe { CString::from_raw(s) });
    }
}

/// The hub cache folder the environment names (HF_HUB_CACHE, HF_HOME, XDG_CACHE_HOME, HOME).
#[no_mangle]
pub extern "C" fn kt_hub_default_cache() -> *mut c_char {
    hand_out(hub::default_cache().to_string_lossy().into_owned())
}

/// Answers 0 to stop the download.
pub type ProgressFn = Option<extern "C" fn(user: *mut c_void, done: u64, total: u64) -> i32>;

/// Brings `files` (`count` of them) of `repo` at `revision` into the hub cache `cache` (NULL: the
/// default one), resuming a download that broke off and checking each file's size and hash. On success
/// returns 0 and the snapshot folder in `*snapshot`; on failure -1 and a message in `*error`.
#[no_mangle]
pub extern "C" fn kt_hub_fetch(
    repo: *const c_char,
    revision: *const c_char,
    files: *const *const c_char,
    count: usize,
    cache: *const c_char,
    progress: ProgressFn,
    user: *mut c_void,
    snapshot: *mut *mut c_char,
    error: *mut *mut c_char,
) -> i32 {
    let Some(repo) = text(repo) else { return fail(error, "no model name".into()) };
    let revision = text(revision).unwrap_or_else(|| "main".into());
    let names: Option<Vec<String>> =
        (0..count).map(|i| text(unsafe { *files.add(i) })).collect();
    let Some(names) = names.filter(|n| !n.is_empty()) else { return fail(error, "no file names".into()) };
    let cache = text(cache).map(PathBuf::from).unwrap_or_else(hub::default_cache);
    let user = user as usize;
    let mut report = |done: u64, total: u64| match progress {
        Some(f) => f(user as *mut c_void, done, total) != 0,
        None => true,
    };
    match hub::fetch(&cache, &repo, &revision, &names, &mut report) {
        Ok(dir) => {
            if !snapshot.is_null() {
                unsafe { *snapshot = hand_out(dir.to_string_lossy().into_owned()) };
            }
            0
        }
        Err(e) => fail(error, e),
    }
}

/// The content hash (SHA-256, hex) of the file a snapshot link points at, read from the blob's name when
/// the hub named it so; empty when unknown.
fn blob_sha(file: &Path) -> String {
    std::fs::read_link(file)
        .ok()
        .and_then(|t| t.file_name().map(|n| n.to_string_lossy().into_owned()))
        .filter(|n| n.len() == 64 && n.chars().all(|c| c.is_ascii_hexdigit()))
        .unwrap_or_default()
}

/// Makes (once) the recognition library's file for the speech model in `model_dir` (a hub snapshot or a
/// folder the user named, holding config.json, tokenizer.json and model.safetensors) under `out_dir`.
#[no_mangle]
pub extern "C" fn kt_speech_prepare(
    model_dir: *const c_char,
    out_dir: *const c_char,
    path: *mut *mut c_char,
    error: *mut *mut c_char,
) -> i32 {
    let (Some(dir), Some(out)) = (text(model_dir), text(out_dir)) else { return fail(error, "no folder".into()) };
    let dir = PathBuf::from(dir);
    let sha = blob_sha(&dir.join("model.safetensors"));
    match convert::prepare(&dir, &sha, Path::new(&out)) {
        Ok(p) => {
            if !path.is_null() {
                unsafe { *path = hand_out(p.to_string_lossy().into_owned()) };
            }
            0
        }
        Err(e) => fail(error, e),
    }
}

pub struct KtSpeech(speech::Model);

#[no_mangle]
pub extern "C" fn kt_speech_load(path: *const c_char, error: *mut *mut c_char) -> *mut KtSpeech {
    let Some(path) = text(path) else {
        fail(error, "no model path".into());
        return ptr::null_mut();
    };
    match speech::Model::load(Path::new(&path)) {
        Ok(m) => Box::into_raw(Box::new(KtSpeech(m))),
        Err(e) => {
            fail(error, e);
            ptr::null_mut()
        }
    }
}

#[no_mangle]
pub extern "C" fn kt_speech_free(model: *mut KtSpeech) {
    if !model.is_null() {
        drop(unsafe { Box::from_raw(model) });
    }
}

#[repr(C)]
pub struct KtSpeechOptions {
    pub threads: i32,
    pub beam_size: i32,
    pub trim_context: i32,
    pub min_context: f32,
    pub prompt: *const c_char,
    pub abort: Option<extern "C" fn(*mut c_void) -> i32>,
    pub abort_user: *mut c_void,
}

#[repr(C)]
pub struct KtWord {
    pub text: *mut c_char,
    pub start: f32,
    pub end: f32,
    pub probability: f32,
}

/// Transcribes `count` 16 kHz mono samples in [-1, 1]. On success returns 0 with `*words` (`*word_count`
/// of them, freed with kt_words_free; none for silence).
#[no_mangle]
pub extern "C" fn kt_speech_transcribe(
    model: *const KtSpeech,
    samples: *const f32,
    count: usize,
    options: *const KtSpeechOptions,
    words: *mut *mut KtWord,
    word_count: *mut usize,
    error: *mut *mut c_char,
) -> i32 {
    if model.is_null() || options.is_null() || words.is_null() || word_count.is_null() || (samples.is_null() && count > 0) {
        return fail(error, "a required argument is missing".into());
    }
    let model = unsafe { &(*model).0 };
    let o = unsafe { &*options };
    let pcm = if count == 0 { &[][..] } else { unsafe { std::slice::from_raw_parts(samples, count) } };
    let prompt = text(o.prompt);
    let opts = speech::Options {
        threads: o.threads,
        beam_size: o.beam_size,
        prompt: prompt.as_deref(),
        trim_context: o.trim_context != 0,
        min_context: o.min_context,
        abort: o.abort.map(|f| (f, o.abort_user as usize)),
    };
    match model.transcribe(pcm, &opts) {
        Ok(list) => {
            let mut out: Vec<KtWord> = list
                .into_iter()
                .map(|w| KtWord { text: hand_out(w.text), start: w.start, end: w.end, probability: w.probability })
                .collect();
            out.shrink_to_fit();
            unsafe {
                *word_count = out.len();
                *words = if out.is_empty() { ptr::null_mut() } else { Box::into_raw(out.into_boxed_slice()) as *mut KtWord };
            }
            0
        }
        Err(e) => fail(error, e),
    }
}

#[no_mangle]
pub extern "C" fn kt_words_free(words: *mut KtWord, count: usize) {
    if words.is_null() {
        return;
    }
    let list = unsafe { Box::from_raw(std::ptr::slice_from_raw_parts_mut(words, count)) };
    for w in list.iter() {
        kt_string_free(w.text);
    }
}

// ---- Text generation: the notes' summaries (src/text.rs) ----

pub mod text;

pub struct KtText(text::Model);

/// Loads the language model in `dir` (a hub snapshot or a folder the user named, holding config.json,
/// tokenizer.json and model.safetensors). NULL and a message in `*error` when it cannot.
#[no_mangle]
pub extern "C" fn kt_text_load(dir: *const c_char, error: *mut *mut c_char) -> *mut KtText {
    let Some(dir) = text(dir) else {
        fail(error, "no model folder".into());
        return ptr::null_mut();
    };
    match text::Model::load(Path::new(&dir)) {
        Ok(m) => Box::into_raw(Box::new(KtText(m))),
        Err(e) => {
            fail(error, e);
            ptr::null_mut()
        }
    }
}

#[no_mangle]
pub extern "C" fn kt_text_free(model: *mut KtText) {
    if !model.is_null() {
        drop(unsafe { Box::from_raw(model) });
    }
}

/// The model's tokens in `s`, or -1.
#[no_mangle]
pub extern "C" fn kt_text_count_tokens(model: *const KtText, s: *const c_char) -> i64 {
    let (false, Some(s)) = (model.is_null(), text(s)) else { return -1 };
    unsafe { &(*model).0 }.count_tokens(&s).map(|n| n as i64).unwrap_or(-1)
}

/// The longest prompt plus answer the model takes, in tokens.
#[no_mangle]
pub extern "C" fn kt_text_context(model: *const KtText) -> i64 {
    if model.is_null() {
        return 0;
    }
    unsafe { &(*model).0 }.context() as i64
}

#[repr(C)]
pub struct KtTextOptions {
    pub threads: i32,
    pub max_tokens: i32,
    pub nice: i32,
    pub abort: Option<extern "C" fn(*mut c_void) -> i32>,
    pub abort_user: *mut c_void,
}

/// The model's answer to the chat `system` + `user`, in `*answer`; 0, or -1 and `*error`.
#[no_mangle]
pub extern "C" fn kt_text_chat(
    model: *const KtText,
    system: *const c_char,
    user: *const c_char,
    options: *const KtTextOptions,
    answer: *mut *mut c_char,
    error: *mut *mut c_char,
) -> i32 {
    if model.is_null() || options.is_null() || answer.is_null() {
        return fail(error, "a required argument is missing".into());
    }
    let (Some(system), Some(user)) = (text(system), text(user)) else { return fail(error, "no prompt".into()) };
    let o = unsafe { &*options };
    let (abort, abort_user) = (o.abort, o.abort_user as usize);
    let mut check = || abort.is_some_and(|f| f(abort_user as *mut c_void) != 0);
    let opts = text::Options {
        max_tokens: o.max_tokens.max(1) as usize,
        threads: o.threads.max(0) as usize,
        nice: o.nice,
        abort: &mut check,
    };
    match unsafe { &(*model).0 }.chat(&system, &user, opts) {
        Ok(s) => {
            unsafe { *answer = hand_out(s) };
            0
        }
        Err(e) => fail(error, e),
    }
}
