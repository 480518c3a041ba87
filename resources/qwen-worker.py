"""Local speech worker for Ondrel.

Started by the program as: <venv>/bin/python qwen-worker.py <model folder>
Reads one JSON request per line on standard input ({"id", "audioPath", "language"}) and writes
exactly one JSON answer line per request on standard output ({"id", "transcript"}, or {"id",
"error"} when the audio could not be transcribed). Nothing else ever goes to standard output:
libraries that print are pointed at standard error. Runs offline; the model is loaded once from
the folder given, never downloaded.
"""

import json
import os
import sys

# Keep the protocol channel for ourselves and send every other write on fd 1 to stderr.
_protocol = os.fdopen(os.dup(1), "w", encoding="utf-8", buffering=1)
os.dup2(2, 1)
sys.stdout = sys.stderr

os.environ.setdefault("HF_HUB_OFFLINE", "1")
os.environ.setdefault("TRANSFORMERS_OFFLINE", "1")

LANGUAGES = {
    "en": "English", "es": "Spanish", "fr": "French", "de": "German", "it": "Italian",
    "pt": "Portuguese", "nl": "Dutch", "pl": "Polish", "ru": "Russian", "tr": "Turkish",
    "ar": "Arabic", "hi": "Hindi", "id": "Indonesian", "ja": "Japanese", "ko": "Korean",
    "zh": "Chinese", "vi": "Vietnamese", "th": "Thai", "uk": "Ukrainian",
}


def log(message):
    print("qwen-worker: " + message, file=sys.stderr, flush=True)


def answer(payload):
    _protocol.write(json.dumps(payload, ensure_ascii=False) + "\n")
    _protocol.flush()


def load_model(folder):
    import torch
    from qwen_asr import Qwen3ASRModel

    if torch.cuda.is_available():
        device, dtype = "cuda:0", torch.bfloat16
    else:
        device, dtype = "cpu", torch.float32
    log("loading %s on %s" % (folder, device))
    return Qwen3ASRModel.from_pretrained(
        folder, dtype=dtype, device_map=device, max_inference_batch_size=1, max_new_tokens=4096
    )


def transcribe(model, path, language):
    name = LANGUAGES.get(language)  # None: the model detects the language itself
    results = model.transcribe(audio=path, language=name)
    if isinstance(results, (list, tuple)):
        results = results[0] if results else None
    text = getattr(results, "text", results)
    return (text or "").strip()


def main():
    if len(sys.argv) < 2:
        log("usage: qwen-worker.py <model folder>")
        return 2
    try:
        model = load_model(sys.argv[1])
    except Exception as error:  # the program sees end of file and reports it
        log("could not load the model: %r" % (error,))
        return 1
    for line in sys.stdin:
        line = line.strip()
        if not line:
            continue
        request_id = None
        try:
            request = json.loads(line)
            request_id = request.get("id")
            text = transcribe(model, request["audioPath"], request.get("language", "auto"))
            answer({"id": request_id, "transcript": text})
        except Exception as error:
            log("request failed: %r" % (error,))
            answer({"id": request_id, "error": str(error)})
    return 0


if __name__ == "__main__":
    sys.exit(main())
