//! Speech to text with a Whisper model: one loaded model shared by every caller, a pool of decoding
//! states (one per transcription running at once), words with times out.
use std::sync::Mutex;
use whisper_rs::{FullParams, SamplingStrategy, WhisperContext, WhisperContextParameters, WhisperState};

pub const SAMPLE_RATE: usize = 16000;

pub struct Options<'a> {
    pub threads: i32,
    /// 0: greedy with the usual temperature fall-back; more: beam search of that width.
    pub beam_size: i32,
    /// Names and jargon the audio is likely to hold; they prompt the model.
    pub prompt: Option<&'a str>,
    /// Encode only as much context as the audio needs (short utterances cost far less); off for long
    /// audio, where the model works in 30 s windows anyway.
    pub trim_context: bool,
    /// The least context a trimmed transcription gets, in seconds (0: 6 s, which keeps short utterances
    /// from being misheard; an interim result, soon replaced, can do with less).
    pub min_context: f32,
    /// Asked now and then during a transcription; true stops it (the words so far are dropped).
    pub abort: AbortFn,
}

#[derive(Debug, Clone)]
pub struct Word {
    pub text: String, // as the model wrote it, with its punctuation
    pub start: f32,   // seconds from the start of the audio
    pub end: f32,
    pub probability: f32,
}

pub struct Model {
    ctx: WhisperContext,
    states: Mutex<Vec<WhisperState>>,
}

type AbortFn = Option<(extern "C" fn(*mut std::ffi::c_void) -> i32, usize)>;

unsafe extern "C" fn call_abort(user: *mut std::ffi::c_void) -> bool {
    match unsafe { *(user as *const AbortFn) } {
        Some((f, data)) => f(data as *mut std::ffi::c_void) != 0,
        None => false,
    }
}

unsafe extern "C" fn quiet_log(_level: u32, _text: *const std::os::raw::c_char, _user: *mut std::ffi::c_void) {}

impl Model {
    pub fn load(path: &std::path::Path) -> Result<Model, String> {
        unsafe { whisper_rs::set_log_callback(Some(quiet_log), std::ptr::null_mut()) };
        let path_str = path.to_str().ok_or("the model's path is not UTF-8")?;
        let ctx = WhisperContext::new_with_params(path_str, WhisperContextParameters::default())
            .map_err(|e| format!("the speech model {} could not be loaded: {e}", path.display()))?;
        Ok(Model { ctx, states: Mutex::new(Vec::new()) })
    }

    fn take_state(&self) -> Result<WhisperState, String> {
        if let Some(s) = self.states.lock().unwrap().pop() {
            return Ok(s);
        }
        self.ctx.create_state().map_err(|e| format!("no decoding state: {e}"))
    }

    /// Transcribes 16 kHz mono samples in [-1, 1].
    pub fn transcribe(&self, pcm: &[f32], opt: &Options) -> Result<Vec<Word>, String> {
        let duration = pcm.len() as f32 / SAMPLE_RATE as f32;
        if pcm.len() < SAMPLE_RATE / 10 {
            return Ok(Vec::new());
        }
        let mut state = self.take_state()?;
        let strategy = if opt.beam_size > 1 {
            SamplingStrategy::BeamSearch { beam_size: opt.beam_size, patience: -1.0 }
        } else {
            SamplingStrategy::Greedy { best_of: 1 }
        };
        let mut p = FullParams::new(strategy);
        p.set_n_threads(opt.threads.max(1));
        p.set_language(Some("en"));
        p.set_print_progress(false);
        p.set_print_realtime(false);
        p.set_print_special(false);
        p.set_print_timestamps(false);
        p.set_no_context(true);
        p.set_token_timestamps(true);
        p.set_suppress_blank(true);
        p.set_suppress_nst(true);
        if let Some(prompt) = opt.prompt.filter(|s| !s.trim().is_empty()) {
            p.set_initial_prompt(prompt);
        }
        if opt.trim_context && duration < 29.0 {
            // One segment, and no more tokens than speech this long can hold: a trimmed context invites the
            // model to go on past the audio's end, repeating itself.
            p.set_single_segment(true);
            p.set_max_tokens((12.0 + 6.0 * duration) as i32);
            // 50 encoder positions a second, with a second of room.
            let least = if opt.min_context > 0.0 { opt.min_context } else { 6.0 };
            let ctx = ((duration + 1.0).max(least) * 50.0).min(1500.0) as i32;
            p.set_audio_ctx(ctx);
        }
        // The library's closure form casts its user data to the wrong type; the plain form is used.
        let mut abort_data = opt.abort;
        if abort_data.is_some() {
            unsafe {
                p.set_abort_callback(Some(call_abort));
                p.set_abort_callback_user_data(&mut abort_data as *mut _ as *mut std::ffi::c_void);
            }
        }
        let run = state.full(p, pcm);
        let words = run.map_err(|e| format!("recognition failed: {e}")).map(|_| words_of(&self.ctx, &state, duration));
        self.states.lock().unwrap().push(state);
        words
    }
}

/// The words of the state's segments, with hallucinations left out: segments that start after the audio
/// ends (a trimmed context invites the model to go on), repeats of the segment before, and segments the
/// model itself judges to be no speech.
fn words_of(ctx: &WhisperContext, state: &WhisperState, duration: f32) -> Vec<Word> {
    let eot = ctx.token_eot();
    let mut out: Vec<Word> = Vec::new();
    let mut last_text = String::new();
    for seg in state.as_iter() {
        let t0 = seg.start_timestamp() as f32 / 100.0;
        let t1 = seg.end_timestamp() as f32 / 100.0;
        let text = seg.to_str_lossy().map(|s| s.trim().to_string()).unwrap_or_default();
        if text.is_empty() || t0 >= duration - 0.1 || (t1 <= t0 && !out.is_empty()) || text == last_text {
            continue;
        }
        if seg.no_speech_probability() > 0.6 && mean_probability(&seg, eot) < 0.5 {
            continue;
        }
        last_text = text;
        let mut current: Option<Word> = None;
        for i in 0..seg.n_tokens() {
            let Some(tok) = seg.get_token(i) else { continue };
            let data = tok.token_data();
            if data.id >= eot {
                continue; // timestamps and other special tokens
            }
            let bytes = tok.to_bytes().unwrap_or_default();
            let piece = String::from_utf8_lossy(bytes).to_string();
            let (s, e) = (data.t0 as f32 / 100.0, data.t1 as f32 / 100.0);
            let starts_word = piece.starts_with(' ') || current.is_none();
            let punct_only = piece.trim().chars().all(|c| !c.is_alphanumeric());
            if starts_word && !(punct_only && current.is_some()) {
                if let Some(w) = current.take() {
                    out.push(w);
                }
                current = Some(Word { text: piece.trim_start().to_string(), start: s, end: e, probability: data.p });
            } else if let Some(w) = current.as_mut() {
                w.text.push_str(piece.trim_start_matches(' '));
                w.end = w.end.max(e);
                w.probability = w.probability.min(data.p);
            }
        }
        if let Some(w) = current.take() {
            out.push(w);
        }
    }
    out.retain(|w| w.text.chars().any(|c| c.is_alphanumeric()));
    drop_repeats(&mut out);
    // Times inside the audio, in order.
    let mut floor = 0f32;
    for w in out.iter_mut() {
        w.start = w.start.clamp(floor, duration);
        w.end = w.end.clamp(w.start, duration);
        floor = w.start;
    }
    out
}

fn mean_probability(seg: &whisper_rs::WhisperSegment, eot: i32) -> f32 {
    let (mut sum, mut n) = (0f32, 0);
    for i in 0..seg.n_tokens() {
        if let Some(t) = seg.get_token(i) {
            let d = t.token_data();
            if d.id < eot {
                sum += d.p;
                n += 1;
            }
        }
    }
    if n == 0 { 0.0 } else { sum / n as f32 }
}

fn plain(w: &Word) -> String {
    w.text.chars().filter(|c| c.is_alphanumeric()).flat_map(|c| c.to_lowercase()).collect()
}

/// Leaves out a run of three words or more that follows an identical run: the model's loop, not speech
/// (people do repeat a word or two, which stays).
pub fn drop_repeats(words: &mut Vec<Word>) {
    let mut i = 0;
    while i < words.len() {
        let mut cut = false;
        let longest = (words.len() - i) / 2;
        for n in (3..=longest.min(40)).rev() {
            if (0..n).all(|k| plain(&words[i + k]) == plain(&words[i + n + k])) {
                words.drain(i + n..i + 2 * n);
                cut = true;
                break;
            }
        }
        if !cut {
            i += 1;
        }
    }
}

#[cfg(test)]
mod tests {
    use super::*;
    fn words(text: &str) -> Vec<Word> {
        text.split(' ').map(|t| Word { text: t.into(), start: 0.0, end: 0.0, probability: 1.0 }).collect()
    }
    fn joined(w: &[Word]) -> String {
        w.iter().map(|w| w.text.as_str()).collect::<Vec<_>>().join(" ")
    }
    #[test]
    fn a_loop_of_the_model_is_left_out_and_a_repeated_word_kept() {
        let cases = [
            ("The budget is ready. The budget is ready. The budget is ready.", "The budget is ready."),
            ("we grew. Sales grew in every region. Sales grew in every region. then", "we grew. Sales grew in every region. then"),
            ("no no no I mean yes", "no no no I mean yes"),
            ("that that is the point", "that that is the point"),
            ("a b c d a b c d a b c", "a b c d a b c"),
        ];
        for (from, to) in cases {
            let mut w = words(from);
            drop_repeats(&mut w);
            assert_eq!(joined(&w), to, "{from}");
        }
    }
}
