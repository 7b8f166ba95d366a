//! Model files from a model hub, kept in the hub's standard cache layout so that other programs of the
//! user find them too:
//!   <cache>/models--<owner>--<name>/blobs/<etag>            the files' contents
//!   <cache>/models--<owner>--<name>/snapshots/<commit>/<file> links to the blobs
//!   <cache>/models--<owner>--<name>/refs/<revision>           the commit the revision pointed at
//! A download goes to `blobs/<etag>.incomplete` and resumes there with a range request. Large files are
//! named by their SHA-256, which is checked before the blob is kept; every file's size is checked.
use sha2::{Digest, Sha256};
use std::fs;
use std::io::{Read, Write};
use std::path::{Path, PathBuf};
use std::time::Duration;

/// Told the bytes done and in all as a download goes on; answers false to stop it (it resumes next time).
pub type Progress<'a> = &'a mut dyn FnMut(u64, u64) -> bool;

pub fn endpoint() -> String {
    std::env::var("HF_ENDPOINT").unwrap_or_else(|_| "https://huggingface.co".into()).trim_end_matches('/').to_string()
}

/// `$HF_HUB_CACHE`, else `$HF_HOME/hub`, else `~/.cache/huggingface/hub`.
pub fn default_cache() -> PathBuf {
    if let Ok(c) = std::env::var("HF_HUB_CACHE") {
        return PathBuf::from(c);
    }
    if let Ok(h) = std::env::var("HF_HOME") {
        return Path::new(&h).join("hub");
    }
    let base = std::env::var("XDG_CACHE_HOME")
        .map(PathBuf::from)
        .unwrap_or_else(|_| Path::new(&std::env::var("HOME").unwrap_or_else(|_| "/tmp".into())).join(".cache"));
    base.join("huggingface").join("hub")
}

fn agent(follow: bool) -> ureq::Agent {
    let tls = ureq::tls::TlsConfig::builder()
        .provider(ureq::tls::TlsProvider::NativeTls)
        .root_certs(ureq::tls::RootCerts::PlatformVerifier)
        .build();
    let cfg = ureq::Agent::config_builder()
        .tls_config(tls)
        .http_status_as_error(false)
        .max_redirects(if follow { 10 } else { 0 })
        .timeout_connect(Some(Duration::from_secs(20)))
        .timeout_per_read(Some(Duration::from_secs(60)))
        .build();
    ureq::Agent::new_with_config(cfg)
}

fn repo_folder(cache: &Path, repo: &str) -> PathBuf {
    cache.join(format!("models--{}", repo.replace('/', "--")))
}

fn valid_repo(repo: &str) -> bool {
    let mut parts = repo.split('/');
    let ok = |s: Option<&str>| {
        s.is_some_and(|s| !s.is_empty() && s != "." && s != ".." && s.chars().all(|c| c.is_ascii_alphanumeric() || "-_.".contains(c)))
    };
    ok(parts.next()) && ok(parts.next()) && parts.next().is_none()
}

fn valid_file(file: &str) -> bool {
    !file.is_empty() && !file.starts_with('/') && file.split('/').all(|p| !p.is_empty() && p != "." && p != "..")
}

struct Remote {
    commit: String,
    etag: String,
    size: u64,
}

fn header(r: &ureq::http::Response<ureq::Body>, name: &str) -> Option<String> {
    r.headers().get(name).and_then(|v| v.to_str().ok()).map(|s| s.to_string())
}

fn clean_etag(e: &str) -> String {
    e.trim().trim_start_matches("W/").trim_matches('"').to_string()
}

fn is_sha256(s: &str) -> bool {
    s.len() == 64 && s.chars().all(|c| c.is_ascii_hexdigit())
}

fn resolve_url(hub: &str, repo: &str, revision: &str, file: &str) -> String {
    format!("{hub}/{repo}/resolve/{revision}/{file}")
}

fn head(hub: &str, repo: &str, revision: &str, file: &str) -> Result<Remote, String> {
    let url = resolve_url(hub, repo, revision, file);
    let r = agent(false).head(&url).header("accept-encoding", "identity").call().map_err(|e| format!("{url}: {e}"))?;
    let status = r.status().as_u16();
    if !(200..400).contains(&status) {
        return Err(format!("{repo}/{file}: the hub answered {status}"));
    }
    let commit = header(&r, "x-repo-commit").ok_or_else(|| format!("{repo}/{file}: no commit in the hub's answer"))?;
    let etag = header(&r, "x-linked-etag").or_else(|| header(&r, "etag")).map(|e| clean_etag(&e));
    let etag = etag.filter(|e| !e.is_empty()).ok_or_else(|| format!("{repo}/{file}: no etag in the hub's answer"))?;
    let size = header(&r, "x-linked-size")
        .or_else(|| if status < 300 { header(&r, "content-length") } else { None })
        .and_then(|s| s.parse().ok())
        .ok_or_else(|| format!("{repo}/{file}: no size in the hub's answer"))?;
    if !valid_file(&commit) || commit.contains('/') || !valid_file(&etag) || etag.contains('/') {
        return Err(format!("{repo}/{file}: the hub's answer names an unusable commit or etag"));
    }
    Ok(Remote { commit, etag, size })
}

pub fn sha256_file(path: &Path) -> Result<String, String> {
    let mut f = fs::File::open(path).map_err(|e| format!("{}: {e}", path.display()))?;
    let mut h = Sha256::new();
    let mut buf = vec![0u8; 1 << 20];
    loop {
        let n = f.read(&mut buf).map_err(|e| format!("{}: {e}", path.display()))?;
        if n == 0 {
            break;
        }
        h.update(&buf[..n]);
    }
    Ok(format!("{:x}", h.finalize()))
}

/// Downloads `url` into `part` (resuming what is there) until it holds `size` bytes.
fn download(url: &str, part: &Path, size: u64, done_before: u64, total: u64, progress: Progress) -> Result<(), String> {
    let mut have = fs::metadata(part).map(|m| m.len()).unwrap_or(0);
    if have > size {
        fs::remove_file(part).map_err(|e| e.to_string())?;
        have = 0;
    }
    if have == size {
        return Ok(());
    }
    let mut req = agent(true).get(url).header("accept-encoding", "identity");
    if have > 0 {
        req = req.header("range", &format!("bytes={have}-"));
    }
    let r = req.call().map_err(|e| format!("{url}: {e}"))?;
    let status = r.status().as_u16();
    let append = match status {
        206 => true,
        200 => false, // the server sent the whole file: start over
        416 if have > 0 => false,
        _ => return Err(format!("{url}: the hub answered {status}")),
    };
    if status == 416 {
        fs::remove_file(part).map_err(|e| e.to_string())?;
        return download(url, part, size, done_before, total, progress);
    }
    if !append {
        have = 0;
    }
    let mut out = fs::OpenOptions::new()
        .create(true)
        .write(true)
        .append(append)
        .truncate(!append)
        .open(part)
        .map_err(|e| format!("{}: {e}", part.display()))?;
    let mut body = r.into_body().into_reader();
    let mut buf = vec![0u8; 256 * 1024];
    let mut last_report = 0u64;
    while have < size {
        let n = body.read(&mut buf).map_err(|e| format!("{url}: the download broke off: {e}"))?;
        if n == 0 {
            break;
        }
        let n = n.min((size - have) as usize);
        out.write_all(&buf[..n]).map_err(|e| format!("{}: {e}", part.display()))?;
        have += n as u64;
        if have - last_report >= 1 << 20 || have == size {
            last_report = have;
            if !progress(done_before + have, total) {
                out.sync_all().map_err(|e| e.to_string())?;
                return Err("the download was stopped".into());
            }
        }
    }
    out.sync_all().map_err(|e| e.to_string())?;
    if have < size {
        return Err(format!("{url}: the download broke off at {have} of {size} bytes"));
    }
    Ok(())
}

fn link_snapshot(folder: &Path, commit: &str, file: &str, etag: &str) -> Result<PathBuf, String> {
    let link = folder.join("snapshots").join(commit).join(file);
    let parent = link.parent().ok_or("bad path")?;
    fs::create_dir_all(parent).map_err(|e| format!("{}: {e}", parent.display()))?;
    let depth = file.split('/').count() + 1; // snapshots/<commit>/[dirs/]file -> ../../blobs
    let target: PathBuf = std::iter::repeat_n("..", depth).collect::<PathBuf>().join("blobs").join(etag);
    let _ = fs::remove_file(&link);
    std::os::unix::fs::symlink(&target, &link).map_err(|e| format!("{}: {e}", link.display()))?;
    Ok(link)
}

/// The snapshot folder of `repo` at `revision` already in the cache with all `files`, without asking the
/// hub (used when it cannot be reached).
pub fn cached_snapshot(cache: &Path, repo: &str, revision: &str, files: &[String]) -> Option<PathBuf> {
    if !valid_repo(repo) || !valid_file(revision) {
        return None;
    }
    let folder = repo_folder(cache, repo);
    let commit = fs::read_to_string(folder.join("refs").join(revision)).ok()?;
    let snap = folder.join("snapshots").join(commit.trim());
    files.iter().all(|f| valid_file(f) && snap.join(f).is_file()).then_some(snap)
}

/// Brings every one of `files` of `repo` at `revision` into `cache` and returns the snapshot folder.
/// `progress(done, total)` is called with bytes over all files as the download goes on.
pub fn fetch(cache: &Path, repo: &str, revision: &str, files: &[String], progress: Progress) -> Result<PathBuf, String> {
    fetch_from(&endpoint(), cache, repo, revision, files, progress)
}

fn fetch_from(
    hub: &str,
    cache: &Path,
    repo: &str,
    revision: &str,
    files: &[String],
    progress: Progress,
) -> Result<PathBuf, String> {
    if !valid_repo(repo) {
        return Err(format!("\"{repo}\" is not a model name of the form owner/name"));
    }
    if !valid_file(revision) || files.iter().any(|f| !valid_file(f)) {
        return Err("a file or revision name is not usable".into());
    }
    let remotes: Vec<Remote> = match files.iter().map(|f| head(hub, repo, revision, f)).collect() {
        Ok(r) => r,
        Err(e) => return cached_snapshot(cache, repo, revision, files).ok_or(e),
    };
    let commit = remotes[0].commit.clone();
    let folder = repo_folder(cache, repo);
    let blobs = folder.join("blobs");
    fs::create_dir_all(&blobs).map_err(|e| format!("{}: {e}", blobs.display()))?;
    let total: u64 = remotes.iter().map(|r| r.size).sum();
    let mut done = 0u64;
    for (file, remote) in files.iter().zip(&remotes) {
        let blob = blobs.join(&remote.etag);
        let present = fs::metadata(&blob).map(|m| m.len() == remote.size).unwrap_or(false);
        if !present {
            let part = blobs.join(format!("{}.incomplete", remote.etag));
            // Pinned to the commit, so that a file changed meanwhile is not resumed from another version.
            let url = resolve_url(hub, repo, &commit, file);
            download(&url, &part, remote.size, done, total, progress)?;
            if is_sha256(&remote.etag) {
                let got = sha256_file(&part)?;
                if !got.eq_ignore_ascii_case(&remote.etag) {
                    let _ = fs::remove_file(&part);
                    return Err(format!("{repo}/{file}: the download's SHA-256 is {got}, not {}", remote.etag));
                }
            }
            fs::rename(&part, &blob).map_err(|e| format!("{}: {e}", blob.display()))?;
        }
        link_snapshot(&folder, &commit, file, &remote.etag)?;
        done += remote.size;
        if !progress(done, total) {
            return Err("the download was stopped".into());
        }
    }
    let refs = folder.join("refs");
    fs::create_dir_all(&refs).map_err(|e| e.to_string())?;
    let tmp = refs.join(format!(".{revision}.tmp"));
    fs::write(&tmp, &commit).map_err(|e| e.to_string())?;
    fs::rename(&tmp, refs.join(revision)).map_err(|e| e.to_string())?;
    Ok(folder.join("snapshots").join(&commit))
}

#[cfg(test)]
mod tests {
    use super::*;
    use std::io::BufRead;
    use std::net::TcpListener;
    use std::sync::{Arc, Mutex};

    /// A hub on loopback speaking the resolve protocol for one file: HEAD answers the commit, etag and
    /// size; GET honours a range. `break_after` bytes into the first full GET, the connection is dropped.
    struct FakeHub {
        url: String,
        ranges: Arc<Mutex<Vec<String>>>,
    }

    fn fake_hub(content: Vec<u8>, etag: String, break_after: Option<usize>) -> FakeHub {
        let listener = TcpListener::bind("127.0.0.1:0").unwrap();
        let url = format!("http://{}", listener.local_addr().unwrap());
        let ranges = Arc::new(Mutex::new(Vec::new()));
        let seen = ranges.clone();
        std::thread::spawn(move || {
            let mut broke = false;
            for stream in listener.incoming() {
                let Ok(mut stream) = stream else { return };
                let mut reader = std::io::BufReader::new(stream.try_clone().unwrap());
                let mut first = String::new();
                if reader.read_line(&mut first).is_err() {
                    continue;
                }
                let mut range = None;
                loop {
                    let mut line = String::new();
                    if reader.read_line(&mut line).unwrap_or(0) == 0 || line == "\r\n" {
                        break;
                    }
                    if let Some(v) = line.to_ascii_lowercase().strip_prefix("range: bytes=") {
                        range = v.trim().trim_end_matches('-').parse::<usize>().ok();
                    }
                }
                let head = format!(
                    "x-repo-commit: c0ffee\r\netag: \"{etag}\"\r\nconnection: close\r\n"
                );
                if first.starts_with("HEAD") {
                    let _ = write!(stream, "HTTP/1.1 200 OK\r\n{head}content-length: {}\r\n\r\n", content.len());
                    continue;
                }
                assert!(first.contains("/resolve/c0ffee/"), "a download must be pinned to the commit: {first}");
                seen.lock().unwrap().push(format!("{range:?}"));
                let from = range.unwrap_or(0);
                let body = &content[from..];
                let status = if range.is_some() { "206 Partial Content" } else { "200 OK" };
                let _ = write!(stream, "HTTP/1.1 {status}\r\n{head}content-length: {}\r\n\r\n", body.len());
                match break_after {
                    Some(n) if !broke && range.is_none() => {
                        broke = true;
                        let _ = stream.write_all(&body[..n]);
                    }
                    _ => {
                        let _ = stream.write_all(body);
                    }
                }
            }
        });
        FakeHub { url, ranges }
    }

    fn sha_hex(data: &[u8]) -> String {
        format!("{:x}", Sha256::digest(data))
    }

    fn content() -> Vec<u8> {
        (0..3_000_000u32).map(|i| (i * 7 % 251) as u8).collect()
    }

    #[test]
    fn a_download_that_breaks_off_resumes_where_it_stopped() {
        let data = content();
        let hub = fake_hub(data.clone(), sha_hex(&data), Some(1_200_000));
        let cache = tempdir();
        let files = vec!["model.safetensors".to_string()];
        let first = fetch_from(&hub.url, &cache, "org/model", "main", &files, &mut |_, _| true);
        assert!(first.is_err(), "the first download broke off");
        let part = cache.join("models--org--model/blobs").join(format!("{}.incomplete", sha_hex(&data)));
        assert_eq!(fs::metadata(&part).unwrap().len(), 1_200_000);
        let mut last = (0, 0);
        let snap = fetch_from(&hub.url, &cache, "org/model", "main", &files, &mut |d, t| {
            last = (d, t);
            true
        }).unwrap();
        assert_eq!(*hub.ranges.lock().unwrap(), vec!["None".to_string(), "Some(1200000)".to_string()]);
        assert_eq!(fs::read(snap.join("model.safetensors")).unwrap(), data);
        assert_eq!(last, (data.len() as u64, data.len() as u64));
        assert_eq!(fs::read_to_string(cache.join("models--org--model/refs/main")).unwrap(), "c0ffee");
        assert!(!part.exists());
        // Once there, the cache is used as it stands when the hub cannot be reached.
        let offline = fetch_from("http://127.0.0.1:9", &cache, "org/model", "main", &files, &mut |_, _| true);
        assert_eq!(offline.unwrap(), snap);
    }

    #[test]
    fn a_file_whose_hash_is_not_the_one_announced_is_refused() {
        let data = content();
        let hub = fake_hub(data, sha_hex(b"something else"), None);
        let cache = tempdir();
        let files = vec!["model.safetensors".to_string()];
        let err = fetch_from(&hub.url, &cache, "org/model", "main", &files, &mut |_, _| true).unwrap_err();
        assert!(err.contains("SHA-256"), "{err}");
        let blobs: Vec<_> = fs::read_dir(cache.join("models--org--model/blobs")).unwrap().collect();
        assert!(blobs.is_empty(), "nothing of the wrong file is kept");
        assert!(!cache.join("models--org--model/snapshots").exists());
    }

    fn tempdir() -> PathBuf {
        let d = std::env::temp_dir().join(format!("kt-hub-test-{}-{}", std::process::id(), rand_suffix()));
        fs::create_dir_all(&d).unwrap();
        d
    }

    fn rand_suffix() -> u64 {
        use std::sync::atomic::{AtomicU64, Ordering};
        static N: AtomicU64 = AtomicU64::new(0);
        N.fetch_add(1, Ordering::Relaxed)
    }
    #[test]
    fn names_that_could_leave_the_cache_are_refused() {
        for bad in ["../x", "a/..", "a/b/c", "a", "a/b c", "/a/b"] {
            assert!(!valid_repo(bad), "{bad}");
        }
        assert!(valid_repo("openai/whisper-base.en"));
        for bad in ["", "../x", "a/../b", "/etc/passwd", "a//b"] {
            assert!(!valid_file(bad), "{bad}");
        }
        assert!(valid_file("config.json") && valid_file("onnx/model.onnx"));
    }
}
