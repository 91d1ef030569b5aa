#!/usr/bin/python3
"""Writes the seed corpora of the fuzz targets into fuzz/corpus/<target>/.

Small inputs in each format, some taken from the generated test fixtures (pass their folder,
build/<preset>/fixtures), the rest written here. Run it again only to change the seeds; the
fuzzers' own finds are added with scripts/fuzz.
"""
import gzip
import io
import json
import os
import struct
import sys
import tarfile

root = os.path.dirname(os.path.abspath(__file__))
fixtures = sys.argv[1]


def seed(target, name, data):
    folder = os.path.join(root, "corpus", target)
    os.makedirs(folder, exist_ok=True)
    if isinstance(data, str):
        data = data.encode()
    with open(os.path.join(folder, name), "wb") as f:
        f.write(data)


def fixture(*parts):
    with open(os.path.join(fixtures, *parts), "rb") as f:
        return f.read()


# settings_reader and store_file
stored = json.loads(open(os.path.join(root, "..", "tests", "settings", "golden",
                                      "default_stored.json")).read())
seed("settings_reader", "default", json.dumps(stored))
partial = dict(stored)
partial["audio_feedback_volume"] = "loud"
partial["custom_words"] = ["a", 2, "b"]
partial["post_process_api_keys"] = {"openai": 1, "groq": ""}
seed("settings_reader", "damaged_values", json.dumps(partial))
seed("settings_reader", "array_form", json.dumps([stored["bindings"], True, "en"]))
seed("settings_reader", "minimal", '{"bindings": {}, "push_to_talk": true, "audio_feedback": false}')
seed("store_file", "settings", json.dumps({"settings": stored}, indent=2))
seed("store_file", "empty", "{}")
seed("store_file", "nested", '{"a": [1, 2.5, -3, "\\u00e9", null, {"b": false}], "c": 1e300}')

# safetensors


def safetensors(tensors, extra=None):
    header, data = {}, b""
    for name, (dtype, shape, raw) in tensors.items():
        header[name] = {"dtype": dtype, "shape": shape, "data_offsets": [len(data), len(data) + len(raw)]}
        data += raw
    if extra:
        header["__metadata__"] = extra
    text = json.dumps(header).encode()
    return struct.pack("<Q", len(text)) + text + data


seed("safetensors", "f32", safetensors({"w": ("F32", [2, 2], struct.pack("<4f", 1, 2, 3, 4))}))
seed("safetensors", "mixed", safetensors({
    "a": ("F16", [3], struct.pack("<3e", 1.5, -2, 0.25)),
    "b": ("BF16", [2], b"\x80\x3f\x00\x40"),
    "c": ("F64", [1, 1], struct.pack("<d", 3.25)),
    "d": ("I64", [1], struct.pack("<q", 7)),
    "e": ("F32", [0], b""),
}, {"format": "pt"}))
seed("safetensors", "marian_f16", fixture("translation_marian", "model_f16.safetensors")[:4096])

# tokenizer_json: a small Unigram tokenizer in several component forms (the test fixture's file is
# too large for a seed)
small = {
    "version": "1.0",
    "truncation": {"direction": "Right", "max_length": 16, "strategy": "LongestFirst", "stride": 0},
    "padding": None,
    "added_tokens": [
        {"id": 0, "content": "</s>", "single_word": False, "lstrip": False, "rstrip": False,
         "normalized": False, "special": True},
        {"id": 1, "content": "<unk>", "single_word": False, "lstrip": False, "rstrip": False,
         "normalized": False, "special": True},
    ],
    "normalizer": {"type": "Sequence", "normalizers": [
        {"type": "NFKC"}, {"type": "Replace", "pattern": {"String": "  "}, "content": " "},
        {"type": "Lowercase"}, {"type": "Strip", "strip_left": True, "strip_right": True}]},
    "pre_tokenizer": {"type": "Metaspace", "replacement": "\u2581", "prepend_scheme": "always",
                      "split": True},
    "post_processor": {"type": "TemplateProcessing",
                       "single": [{"Sequence": {"id": "A", "type_id": 0}},
                                  {"SpecialToken": {"id": "</s>", "type_id": 0}}],
                       "pair": [{"Sequence": {"id": "A", "type_id": 0}},
                                {"Sequence": {"id": "B", "type_id": 1}},
                                {"SpecialToken": {"id": "</s>", "type_id": 0}}],
                       "special_tokens": {"</s>": {"id": "</s>", "ids": [0], "tokens": ["</s>"]}}},
    "decoder": {"type": "Metaspace", "replacement": "\u2581", "prepend_scheme": "always",
                "split": True},
    "model": {"type": "Unigram", "unk_id": 1, "byte_fallback": False,
              "vocab": [["</s>", 0.0], ["<unk>", 0.0], ["\u2581", -2.0], ["\u2581hello", -3.0],
                        ["\u2581world", -3.5], ["o", -4.0], ["l", -4.0], ["h", -5.0], ["e", -5.0],
                        ["w", -5.0], ["r", -5.0], ["d", -5.0], ["<0x41>", -9.0]]},
}
seed("tokenizer_json", "small", json.dumps(small) + "\0Hello  World, hello!")
alt = json.loads(json.dumps(small))
alt["normalizer"] = None
alt["pre_tokenizer"] = {"type": "Sequence", "pretokenizers": [
    {"type": "WhitespaceSplit"},
    {"type": "Split", "pattern": {"Regex": "\\p{P}"}, "behavior": "Isolated", "invert": False}]}
alt["decoder"] = {"type": "Sequence", "decoders": [
    {"type": "ByteFallback"}, {"type": "Fuse"}, {"type": "Strip", "content": " ", "start": 1, "stop": 0}]}
alt["model"]["byte_fallback"] = True
alt["truncation"] = None
seed("tokenizer_json", "byte_fallback", json.dumps(alt) + "\0A b. \u00e9\U0001F600")

# marian_config
seed("marian_config", "fixture", fixture("translation_marian", "config.json"))
config = json.loads(fixture("translation_marian", "config.json"))
config["activation_function"] = "leakyrelu_0.2"
del config["decoder_vocab_size"]
seed("marian_config", "leaky", json.dumps(config))

# wav_reader


def wav(channels, rate, bits, frames, extra_chunk=False):
    width = bits // 8
    if bits == 8:
        data = bytes((128 + (i * 7) % 100) for i in range(frames * channels))
    else:
        data = b"".join(struct.pack("<h", (i * 997) % 30000 - 15000) for i in range(frames * channels))
    fmt = struct.pack("<HHIIHH", 1, channels, rate, rate * channels * width, channels * width, bits)
    chunks = b"fmt " + struct.pack("<I", len(fmt)) + fmt
    if extra_chunk:
        chunks += b"LIST" + struct.pack("<I", 5) + b"INFO!" + b"\0"
    chunks += b"data" + struct.pack("<I", len(data)) + data
    return b"RIFF" + struct.pack("<I", 4 + len(chunks)) + b"WAVE" + chunks


seed("wav_reader", "mono16k", wav(1, 16000, 16, 64))
seed("wav_reader", "stereo44k", wav(2, 44100, 16, 50, extra_chunk=True))
seed("wav_reader", "u8_8k", wav(1, 8000, 8, 40))

# streaming_config, tokenizer_bin, sense_voice_tokens, moonshine_tokenizer, parakeet_vocab
seed("streaming_config", "fixture", fixture("moonshine_streaming", "streaming_config.json"))
seed("streaming_config", "max_seq_len", '{"encoder_dim": 320, "decoder_dim": 320, "depth": 6, '
     '"nheads": 8, "head_dim": 40, "vocab_size": 32768, "bos_id": 1, "eos_id": 2, '
     '"d_model_frontend": 320, "c1": 640, "c2": 320, "max_seq_len": 0}')
seed("tokenizer_bin", "fixture", fixture("moonshine_streaming", "tokenizer.bin") +
     b"\0" + struct.pack("<4q", 3, 4, 5, 99))
seed("tokenizer_bin", "long_entry", bytes([200, 1]) + b"x" * 200 + bytes([0, 3]) + b"<s>")
seed("sense_voice_tokens", "fixture", fixture("sense_voice", "tokens.txt"))
seed("sense_voice_tokens", "base64", "<blank> 0\n5L2g5aW9 1\naGVsbG8= 2\nbad line\n \t 3\n")
seed("moonshine_tokenizer", "fixture", fixture("moonshine", "tokenizer.json") +
     b"\0" + struct.pack("<3q", 1, 2, 3))
seed("parakeet_vocab", "fixture", fixture("parakeet", "vocab.txt"))

# whisper_model: the fixture model's header, mel filters and the start of its vocabulary
seed("whisper_model", "header", fixture("whisper_tiny.bin")[:2048])

# hotkey_text
for i, text in enumerate(["ctrl+shift+space", "Alt + F5", "super+a", "fn+space", "CtrlRight",
                          "ctrl+keypadplus", "option+cmd+grave", "shift+mouseleft", "+", ""]):
    seed("hotkey_text", f"text{i}", text)

# archive_paths: plain and compressed archives, and ones that must be refused


def tar(members, compress=False):
    out = io.BytesIO()
    with tarfile.open(fileobj=out, mode="w", format=tarfile.USTAR_FORMAT) as t:
        for name, kind, data in members:
            info = tarfile.TarInfo(name)
            if kind == "dir":
                info.type = tarfile.DIRTYPE
                t.addfile(info)
            elif kind == "link":
                info.type = tarfile.SYMTYPE
                info.linkname = data
                t.addfile(info)
            else:
                info.size = len(data)
                t.addfile(info, io.BytesIO(data))
    raw = out.getvalue()
    return gzip.compress(raw, mtime=0) if compress else raw


model = [("./", "dir", None), ("./model/", "dir", None), ("./model/encoder.onnx", "file", b"onnx" * 8),
         ("./model/vocab.txt", "file", b"<blk> 0\n")]
seed("archive_paths", "model_tar", tar(model))
seed("archive_paths", "model_tar_gz", tar(model, compress=True))
seed("archive_paths", "dotdot", tar([("model/../../escape", "file", b"x")]))
seed("archive_paths", "symlink", tar([("model/", "dir", None), ("model/link", "link", "/etc")]))

# llm_answers
seed("llm_answers", "chat", json.dumps({"choices": [{"message": {"role": "assistant", "content": "Hello."}}]}))
seed("llm_answers", "gemini", json.dumps({"candidates": [{"content": {"parts": [{"text": "Hi"}]}}]}))
seed("llm_answers", "models", json.dumps({"data": [{"id": "gpt-4o"}, {"name": "other"}],
                                          "models": [{"name": "models/gemini-2.0-flash"}]}))
seed("llm_answers", "plain_list", '["a", "b", 3]')

# ipc_args: the first line names the settings command, the rest is the argument object
commands = [
    ("change_binding", {"id": "transcribe", "binding": "ctrl+shift+space"}),
    ("reset_binding", {"id": "transcribe"}),
    ("change_keyboard_implementation_setting", {"implementation": "kelvo_keys"}),
    ("change_selected_language_setting", {"language": "de"}),
    ("change_long_audio_threshold_setting", {"threshold": 12.5}),
    ("change_audio_feedback_volume_setting", {"volume": 0.5}),
    ("change_post_process_api_key_setting", {"providerId": "openai", "apiKey": "sk-test"}),
    ("add_post_process_prompt", {"name": "Tidy", "prompt": "Fix ${output}"}),
    ("add_post_process_action", {"key": 1, "name": "Formal", "prompt": "Make it formal",
                                 "model": None, "providerId": None}),
    ("update_custom_words", {"words": ["Velmo", "Tarvik"]}),
    ("get_app_settings", {"value": 255}),
]
for name, args in commands:
    seed("ipc_args", name, name + "\n" + json.dumps(args))
