//! The speech model as the hub publishes it (config.json, tokenizer.json, model.safetensors) turned into
//! the single file the recognition library loads: its hyper-parameters, the mel filter bank, the
//! vocabulary as bytes, then each tensor (16-bit floats for matrices, 32-bit for vectors, biases of the
//! convolutions and the position tables), under the library's tensor names.
//!
//! The file is written once per model content to a temporary name and renamed; a manifest beside it
//! records the source's SHA-256 and the file's own, and a file whose size or hash disagrees with its
//! manifest is made again.
use std::fs;
use std::io::Write;
use std::path::{Path, PathBuf};

type Error = Box<dyn std::error::Error>;
macro_rules! anyhow {
    ($($t:tt)*) => { Error::from(format!($($t)*)) };
}

/// The Slaney-style mel filter bank (area-normalised triangles on the Slaney mel scale), n_mels x (1 + n_fft/2).
pub fn mel_filters(sr: f64, n_fft: usize, n_mels: usize) -> Vec<f32> {
    let f_sp = 200.0 / 3.0;
    let min_log_hz = 1000.0;
    let min_log_mel = min_log_hz / f_sp;
    let logstep = (6.4f64).ln() / 27.0;
    let hz_to_mel = |f: f64| if f < min_log_hz { f / f_sp } else { min_log_mel + (f / min_log_hz).ln() / logstep };
    let mel_to_hz = |m: f64| if m < min_log_mel { m * f_sp } else { min_log_hz * ((m - min_log_mel) * logstep).exp() };
    let n_bins = 1 + n_fft / 2;
    let fft: Vec<f64> = (0..n_bins).map(|i| i as f64 * sr / n_fft as f64).collect();
    let (lo, hi) = (hz_to_mel(0.0), hz_to_mel(sr / 2.0));
    let mel_f: Vec<f64> = (0..n_mels + 2).map(|i| mel_to_hz(lo + (hi - lo) * i as f64 / (n_mels + 1) as f64)).collect();
    let mut w = vec![0f32; n_mels * n_bins];
    for i in 0..n_mels {
        let enorm = 2.0 / (mel_f[i + 2] - mel_f[i]);
        for k in 0..n_bins {
            let lower = (fft[k] - mel_f[i]) / (mel_f[i + 1] - mel_f[i]);
            let upper = (mel_f[i + 2] - fft[k]) / (mel_f[i + 2] - mel_f[i + 1]);
            w[i * n_bins + k] = (lower.min(upper).max(0.0) * enorm) as f32;
        }
    }
    w
}

fn byte_decoder() -> std::collections::HashMap<char, u8> {
    let mut bs: Vec<u32> = (b'!' as u32..=b'~' as u32).chain(0xA1..=0xAC).chain(0xAE..=0xFF).collect();
    let mut cs = bs.clone();
    let mut n = 0;
    for b in 0..256u32 { if !bs.contains(&b) { bs.push(b); cs.push(256 + n); n += 1; } }
    bs.iter().zip(cs.iter()).map(|(b, c)| (char::from_u32(*c).unwrap(), *b as u8)).collect()
}

fn map_name(name: &str) -> Option<String> {
    if name == "proj_out.weight" { return None; }
    let name = name.strip_prefix("model.")?;
    let parts: Vec<&str> = name.split('.').collect();
    if parts.len() > 3 && parts[1] == "layers" {
        let inner = parts[3..parts.len() - 1].join(".");
        let mapped = match inner.as_str() {
            "self_attn.k_proj" => "attn.key", "self_attn.q_proj" => "attn.query", "self_attn.v_proj" => "attn.value",
            "self_attn.out_proj" => "attn.out", "self_attn_layer_norm" => "attn_ln",
            "encoder_attn.k_proj" => "cross_attn.key", "encoder_attn.q_proj" => "cross_attn.query",
            "encoder_attn.v_proj" => "cross_attn.value", "encoder_attn.out_proj" => "cross_attn.out",
            "encoder_attn_layer_norm" => "cross_attn_ln", "fc1" => "mlp.0", "fc2" => "mlp.2", "final_layer_norm" => "mlp_ln",
            _ => return None,
        };
        return Some(format!("{}.blocks.{}.{}.{}", parts[0], parts[2], mapped, parts[parts.len() - 1]));
    }
    Some(match name {
        "encoder.layer_norm.bias" => "encoder.ln_post.bias".into(),
        "encoder.layer_norm.weight" => "encoder.ln_post.weight".into(),
        "encoder.embed_positions.weight" => "encoder.positional_embedding".into(),
        "decoder.layer_norm.bias" => "decoder.ln.bias".into(),
        "decoder.layer_norm.weight" => "decoder.ln.weight".into(),
        "decoder.embed_positions.weight" => "decoder.positional_embedding".into(),
        "decoder.embed_tokens.weight" => "decoder.token_embedding.weight".into(),
        other => other.into(),
    })
}

fn write_model(dir: &Path, out: &Path) -> Result<(), Error> {
    let cfg: serde_json::Value = serde_json::from_str(&std::fs::read_to_string(dir.join("config.json"))?)?;
    let tok: serde_json::Value = serde_json::from_str(&std::fs::read_to_string(dir.join("tokenizer.json"))?)?;
    let g = |k: &str| cfg[k].as_i64().ok_or_else(|| anyhow!("config lacks {k}"));
    let mut f = std::io::BufWriter::new(std::fs::File::create(out)?);
    let n_mels = g("num_mel_bins")?;
    for v in [0x67676d6ci64, g("vocab_size")?, g("max_source_positions")?, g("d_model")?, g("encoder_attention_heads")?,
              g("encoder_layers")?, g("max_target_positions")?, g("d_model")?, g("decoder_attention_heads")?,
              g("decoder_layers")?, n_mels, 1] {
        f.write_all(&(v as i32).to_le_bytes())?;
    }
    let filt = mel_filters(16000.0, 400, n_mels as usize);
    f.write_all(&(n_mels as i32).to_le_bytes())?;
    f.write_all(&201i32.to_le_bytes())?;
    for x in &filt { f.write_all(&x.to_le_bytes())?; }
    let dec = byte_decoder();
    let vocab = tok["model"]["vocab"].as_object().ok_or_else(|| anyhow!("no vocab"))?;
    let mut items: Vec<(&String, u64)> = vocab.iter().map(|(k, v)| (k, v.as_u64().unwrap())).collect();
    items.sort_by_key(|x| x.1);
    f.write_all(&(items.len() as i32).to_le_bytes())?;
    for (k, _) in &items {
        let bytes: Vec<u8> = k.chars().map(|c| dec[&c]).collect();
        f.write_all(&(bytes.len() as i32).to_le_bytes())?;
        f.write_all(&bytes)?;
    }
    let data = std::fs::read(dir.join("model.safetensors"))?;
    let st = safetensors::SafeTensors::deserialize(&data)?;
    let mut names: Vec<String> = st.names().into_iter().map(|s| s.to_string()).collect();
    names.sort();
    for src in names {
        let Some(name) = map_name(&src) else { continue };
        let t = st.tensor(&src)?;
        let mut shape: Vec<usize> = t.shape().iter().copied().filter(|d| *d != 1).collect(); // squeeze
        if shape.is_empty() { shape.push(1); }
        let vals: Vec<f32> = match t.dtype() {
            safetensors::Dtype::F32 => t.data().chunks(4).map(|c| f32::from_le_bytes([c[0], c[1], c[2], c[3]])).collect(),
            safetensors::Dtype::F16 => t.data().chunks(2).map(|c| half::f16::from_le_bytes([c[0], c[1]]).to_f32()).collect(),
            d => return Err(anyhow!("unexpected dtype {d:?}")),
        };
        if name == "encoder.conv1.bias" || name == "encoder.conv2.bias" { shape = vec![shape[0], 1]; }
        let f32_out = shape.len() < 2 || name.ends_with("conv1.bias") || name.ends_with("conv2.bias") || name.ends_with("positional_embedding");
        let nb = name.as_bytes();
        for v in [shape.len() as i32, nb.len() as i32, if f32_out { 0 } else { 1 }] { f.write_all(&v.to_le_bytes())?; }
        for d in shape.iter().rev() { f.write_all(&(*d as i32).to_le_bytes())?; }
        f.write_all(nb)?;
        if f32_out { for x in &vals { f.write_all(&x.to_le_bytes())?; } }
        else { for x in &vals { f.write_all(&half::f16::from_f32(*x).to_le_bytes())?; } }
    }
    f.flush()?;
    Ok(())
}

/// What a converted file was made from and what it holds.
fn manifest_of(source_sha: &str, out: &Path) -> std::result::Result<serde_json::Value, String> {
    let size = fs::metadata(out).map_err(|e| format!("{}: {e}", out.display()))?.len();
    Ok(serde_json::json!({"format": FORMAT, "source_sha256": source_sha, "size": size,
                          "sha256": crate::hub::sha256_file(out)?}))
}

/// Bumped when the written layout changes, so that older files are made again.
const FORMAT: u32 = 1;

/// The converted model for the hub snapshot (or user folder) `dir`, made under `out_dir` unless a checked
/// one is already there. `source_sha` names the content of `dir`'s model.safetensors (the hub's etag, or
/// computed for a user's folder when empty).
pub fn prepare(dir: &Path, source_sha: &str, out_dir: &Path) -> std::result::Result<PathBuf, String> {
    let source = dir.join("model.safetensors");
    let sha = if source_sha.is_empty() { crate::hub::sha256_file(&source)? } else { source_sha.to_string() };
    if !sha.chars().all(|c| c.is_ascii_hexdigit()) || sha.is_empty() {
        return Err("the model's checksum is not a hexadecimal digest".into());
    }
    fs::create_dir_all(out_dir).map_err(|e| format!("{}: {e}", out_dir.display()))?;
    let out = out_dir.join(format!("{}.bin", &sha[..sha.len().min(32)]));
    let manifest_path = out.with_extension("json");
    if let (Ok(text), true) = (fs::read_to_string(&manifest_path), out.is_file()) {
        let kept: serde_json::Value = serde_json::from_str(&text).unwrap_or_default();
        if manifest_of(&sha, &out).ok().as_ref() == Some(&kept) {
            return Ok(out);
        }
    }
    let tmp = out.with_extension(format!("tmp{}", std::process::id()));
    if let Err(e) = write_model(dir, &tmp) {
        let _ = fs::remove_file(&tmp);
        return Err(format!("the speech model in {} could not be converted: {e}", dir.display()));
    }
    fs::rename(&tmp, &out).map_err(|e| format!("{}: {e}", out.display()))?;
    let manifest = manifest_of(&sha, &out)?;
    let mtmp = manifest_path.with_extension("json.tmp");
    fs::write(&mtmp, manifest.to_string()).map_err(|e| e.to_string())?;
    fs::rename(&mtmp, &manifest_path).map_err(|e| e.to_string())?;
    Ok(out)
}

#[cfg(test)]
mod tests {
    use super::*;
    #[test]
    fn mel_filters_are_area_normalised_triangles() {
        let w = mel_filters(16000.0, 400, 80);
        assert_eq!(w.len(), 80 * 201);
        for m in 0..80 {
            let row = &w[m * 201..(m + 1) * 201];
            assert!(row.iter().all(|x| *x >= 0.0));
            let peak = row.iter().cloned().fold(0f32, f32::max);
            assert!(peak > 0.0, "filter {m} is empty");
            // one rise and one fall
            let nonzero: Vec<usize> = (0..201).filter(|k| row[*k] > 0.0).collect();
            assert_eq!(nonzero.last().unwrap() - nonzero[0] + 1, nonzero.len(), "filter {m} has a hole");
        }
        // The first triangle spans 0-74.5 Hz and peaks at 37.2 Hz; at the 40 Hz bin it is on its way down:
        // (74.48 - 40) / (74.48 - 37.24) * 2 / 74.48.
        assert!((w[1] - 0.024_86).abs() < 1e-4, "{}", w[1]);
        assert_eq!(w[0], 0.0);
    }
    /// A hub-layout folder with a model of one layer each side and small sizes.
    fn tiny_model(dir: &Path) {
        use safetensors::tensor::TensorView;
        fs::create_dir_all(dir).unwrap();
        let config = serde_json::json!({"vocab_size": 4, "max_source_positions": 6, "d_model": 8,
            "encoder_attention_heads": 2, "encoder_layers": 1, "max_target_positions": 5,
            "decoder_attention_heads": 2, "decoder_layers": 1, "num_mel_bins": 80});
        fs::write(dir.join("config.json"), config.to_string()).unwrap();
        let tok = serde_json::json!({"model": {"vocab": {"a": 0, "\u{120}b": 1, "c": 2, "d": 3}}});
        fs::write(dir.join("tokenizer.json"), tok.to_string()).unwrap();
        let shapes: Vec<(&str, Vec<usize>)> = vec![
            ("model.encoder.conv1.weight", vec![8, 80, 3]),
            ("model.encoder.conv1.bias", vec![8]),
            ("model.encoder.layers.0.self_attn.k_proj.weight", vec![8, 8]),
            ("model.decoder.embed_tokens.weight", vec![4, 8]),
            ("proj_out.weight", vec![4, 8]),
        ];
        let buffers: Vec<Vec<u8>> = shapes
            .iter()
            .map(|(_, sh)| (0..sh.iter().product::<usize>()).flat_map(|i| (i as f32 * 0.5).to_le_bytes()).collect())
            .collect();
        let views: Vec<(String, TensorView)> = shapes
            .iter()
            .zip(&buffers)
            .map(|((n, sh), b)| (n.to_string(), TensorView::new(safetensors::Dtype::F32, sh.clone(), b).unwrap()))
            .collect();
        safetensors::serialize_to_file(views, None, &dir.join("model.safetensors")).unwrap();
    }

    #[test]
    fn a_model_is_converted_once_and_made_again_when_its_file_was_damaged() {
        let root = std::env::temp_dir().join(format!("kt-convert-test-{}", std::process::id()));
        let _ = fs::remove_dir_all(&root);
        let (src, out) = (root.join("model"), root.join("out"));
        tiny_model(&src);
        let file = prepare(&src, "", &out).unwrap();
        let bytes = fs::read(&file).unwrap();
        let int = |at: usize| i32::from_le_bytes(bytes[at..at + 4].try_into().unwrap());
        assert_eq!(int(0), 0x67676d6c);
        assert_eq!((int(4), int(12), int(44)), (4, 8, 1)); // vocabulary, width, 16-bit matrices
        assert_eq!((int(48), int(52)), (80, 201)); // the filter bank's shape
        let vocab_at = 56 + 80 * 201 * 4;
        assert_eq!(int(vocab_at), 4);
        assert_eq!(&bytes[vocab_at + 4 + 4 + 1 + 4..vocab_at + 4 + 4 + 1 + 4 + 2], b" b"); // byte-level "Ġb"
        let text = String::from_utf8_lossy(&bytes);
        assert!(text.contains("encoder.blocks.0.attn.key.weight") && !text.contains("proj_out"));
        let modified = fs::metadata(&file).unwrap().modified().unwrap();
        assert_eq!(prepare(&src, "", &out).unwrap(), file);
        assert_eq!(fs::metadata(&file).unwrap().modified().unwrap(), modified, "made once");
        // A damaged file no longer matches its manifest and is made again.
        let mut damaged = bytes.clone();
        damaged[100] ^= 0xff;
        fs::write(&file, &damaged).unwrap();
        prepare(&src, "", &out).unwrap();
        assert_eq!(fs::read(&file).unwrap(), bytes);
        // A folder without the model's files is a clear error, and leaves nothing behind.
        let err = prepare(&root.join("empty"), "ab", &out).unwrap_err();
        assert!(err.contains("could not be converted"), "{err}");
        assert_eq!(fs::read_dir(&out).unwrap().count(), 2);
        let _ = fs::remove_dir_all(&root);
    }

    #[test]
    fn hub_names_map_to_the_library_names() {
        let cases = [
            ("model.encoder.layers.3.self_attn.k_proj.weight", Some("encoder.blocks.3.attn.key.weight")),
            ("model.decoder.layers.0.encoder_attn.k_proj.weight", Some("decoder.blocks.0.cross_attn.key.weight")),
            ("model.decoder.layers.1.fc2.bias", Some("decoder.blocks.1.mlp.2.bias")),
            ("model.encoder.embed_positions.weight", Some("encoder.positional_embedding")),
            ("model.decoder.embed_tokens.weight", Some("decoder.token_embedding.weight")),
            ("model.encoder.conv1.weight", Some("encoder.conv1.weight")),
            ("proj_out.weight", None),
            ("model.encoder.layers.0.unknown.weight", None),
        ];
        for (from, to) in cases {
            assert_eq!(map_name(from).as_deref(), to, "{from}");
        }
    }
}
