//! A small instruction-tuned language model (Llama-family: config.json, tokenizer.json and
//! model.safetensors, as the hub keeps them) run on the CPU, for the notes' summaries.
//!
//! Generation is greedy: the same transcript gives the same summary, and a test can rely on it.
use candle_core::{DType, Device, Tensor};
use candle_nn::VarBuilder;
use candle_transformers::models::llama::{Cache, Config, Llama, LlamaConfig};
use std::path::Path;
use tokenizers::Tokenizer;

pub struct Model {
    model: Llama,
    config: Config,
    tokenizer: Tokenizer,
    end_ids: Vec<u32>,
    device: Device,
}

pub struct Options<'a> {
    pub max_tokens: usize,
    /// Worker threads (0: one per core).
    pub threads: usize,
    /// Added to the workers' nice value: the model runs below the program's other work.
    pub nice: i32,
    /// Asked before every token: true stops the generation ("stopped").
    pub abort: &'a mut (dyn FnMut() -> bool + Send),
}

impl Model {
    pub fn load(dir: &Path) -> Result<Model, String> {
        // Without RAYON_NUM_THREADS the runtime counts the cores from /proc/cpuinfo at every matrix
        // product, which costs more than the products of a small model. The count only splits the work;
        // the threads that do it are those of the pool generate() runs in.
        if std::env::var_os("RAYON_NUM_THREADS").is_none() {
            let cores = std::thread::available_parallelism().map(|n| n.get()).unwrap_or(2);
            std::env::set_var("RAYON_NUM_THREADS", cores.to_string());
        }
        let device = Device::Cpu;
        let config_text =
            std::fs::read_to_string(dir.join("config.json")).map_err(|e| format!("config.json: {e}"))?;
        let raw: serde_json::Value = serde_json::from_str(&config_text).map_err(|e| format!("config.json: {e}"))?;
        let kind = raw["model_type"].as_str().unwrap_or("");
        if kind != "llama" {
            return Err(format!("model type '{kind}' is not one this program runs (llama)"));
        }
        let llama: LlamaConfig = serde_json::from_value(raw.clone()).map_err(|e| format!("config.json: {e}"))?;
        let config = llama.into_config(false);
        let tokenizer =
            Tokenizer::from_file(dir.join("tokenizer.json")).map_err(|e| format!("tokenizer.json: {e}"))?;
        let weights = dir.join("model.safetensors");
        // The weights are mapped, not read: the pages stay shared with the file cache.
        let vb = unsafe { VarBuilder::from_mmaped_safetensors(&[weights], DType::F32, &device) }
            .map_err(|e| format!("model.safetensors: {e}"))?;
        let model = Llama::load(vb, &config).map_err(|e| format!("model.safetensors: {e}"))?;
        let mut end_ids = Vec::new();
        for name in ["<|im_end|>", "<|endoftext|>", "</s>"] {
            if let Some(id) = tokenizer.token_to_id(name) {
                end_ids.push(id);
            }
        }
        Ok(Model { model, config, tokenizer, end_ids, device })
    }

    /// Tokens of `text` as the model sees them.
    pub fn count_tokens(&self, text: &str) -> Result<usize, String> {
        self.tokenizer.encode(text, false).map(|e| e.len()).map_err(|e| e.to_string())
    }

    /// The longest prompt plus answer the model takes.
    pub fn context(&self) -> usize {
        self.config.max_position_embeddings
    }

    /// The assistant's answer to `system` and `user` in the model's chat layout.
    pub fn chat(&self, system: &str, user: &str, options: Options) -> Result<String, String> {
        let prompt = format!(
            "<|im_start|>system\n{system}<|im_end|>\n<|im_start|>user\n{user}<|im_end|>\n<|im_start|>assistant\n"
        );
        self.generate(&prompt, options)
    }

    pub fn generate(&self, prompt: &str, options: Options) -> Result<String, String> {
        let nice = options.nice;
        let pool = rayon::ThreadPoolBuilder::new()
            .num_threads(options.threads)
            .start_handler(move |_| {
                if nice > 0 {
                    // A thread's own nice value (Linux keeps one per thread).
                    unsafe {
                        let tid = libc::syscall(libc::SYS_gettid) as libc::id_t;
                        let now = libc::getpriority(libc::PRIO_PROCESS, tid);
                        libc::setpriority(libc::PRIO_PROCESS, tid, (now + nice).min(19));
                    }
                }
            })
            .build()
            .map_err(|e| e.to_string())?;
        pool.install(|| self.run(prompt, options))
    }

    fn run(&self, prompt: &str, options: Options) -> Result<String, String> {
        let err = |e: candle_core::Error| e.to_string();
        let ids = self.tokenizer.encode(prompt, false).map_err(|e| e.to_string())?.get_ids().to_vec();
        if ids.is_empty() {
            return Err("empty prompt".into());
        }
        if ids.len() + options.max_tokens > self.context() {
            return Err(format!("the prompt ({} tokens) is too long for the model", ids.len()));
        }
        let mut cache = Cache::new(true, DType::F32, &self.config, &self.device).map_err(err)?;
        let mut out: Vec<u32> = Vec::new();
        let mut input = Tensor::new(ids.as_slice(), &self.device).map_err(err)?.unsqueeze(0).map_err(err)?;
        let mut pos = 0;
        for _ in 0..options.max_tokens {
            if (options.abort)() {
                return Err("stopped".into());
            }
            let len = input.dims2().map_err(err)?.1;
            let logits = self.model.forward(&input, pos, &mut cache).map_err(err)?;
            pos += len;
            let next = logits.squeeze(0).map_err(err)?.argmax(0).map_err(err)?.to_scalar::<u32>().map_err(err)?;
            if self.end_ids.contains(&next) {
                break;
            }
            out.push(next);
            input = Tensor::new(&[next], &self.device).map_err(err)?.unsqueeze(0).map_err(err)?;
        }
        self.tokenizer.decode(&out, true).map_err(|e| e.to_string())
    }
}
