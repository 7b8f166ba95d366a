"""The virtual environment the speech corpus tools run in.

make-corpus and make-meeting start with the system Python, make (or reuse) a venv under the build
folder with the packages of requirements.txt, and run themselves again inside it. The venv is made
again when requirements.txt changes. The environment is passed on as it is (HF_HUB_* included).
"""

import hashlib
import os
import subprocess
import sys
from pathlib import Path

HERE = Path(__file__).resolve().parent
ROOT = HERE.parent.parent
REQUIREMENTS = HERE / "requirements.txt"


def venv_dir() -> Path:
    return Path(os.environ.get("KT_SPEECH_VENV", ROOT / "build" / "speech-venv"))


def _requirements_key() -> str:
    return hashlib.sha256(REQUIREMENTS.read_bytes()).hexdigest()


def run_inside(script: str) -> None:
    """Returns when already inside the venv; otherwise makes it if needed and runs the script in it."""
    venv = venv_dir().resolve()
    if Path(sys.prefix).resolve() == venv:
        return
    stamp = venv / ".requirements-sha256"
    python = venv / "bin" / "python"
    key = _requirements_key()
    if not (python.exists() and stamp.exists() and stamp.read_text().strip() == key):
        print(f"speech venv: installing {REQUIREMENTS.name} into {venv}", file=sys.stderr)
        try:
            subprocess.run([sys.executable, "-m", "venv", "--clear", str(venv)], check=True)
            subprocess.run([str(python), "-m", "pip", "install", "--quiet", "--disable-pip-version-check",
                            "--require-hashes", "--no-deps", "-r", str(REQUIREMENTS)], check=True)
        except (OSError, subprocess.CalledProcessError) as e:
            sys.exit(f"speech venv: could not make {venv} ({e}); Debian needs python3-venv")
        stamp.write_text(key + "\n")
    os.execv(str(python), [str(python), script, *sys.argv[1:]])
