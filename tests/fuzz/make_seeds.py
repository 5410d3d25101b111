#!/usr/bin/env python3
"""Writes the seed inputs of the fuzz targets into tests/fuzz/corpus/<target>/seed-*.

Run from anywhere: python3 tests/fuzz/make_seeds.py [path of a large tokenizer.json]. The seeds
are small valid (and a few nearly valid) inputs of each format; crash inputs that the fuzzers
found sit beside them under other names and are left alone. Output is deterministic.
"""
import io
import json
import os
import random
import shutil
import struct
import subprocess
import sys
import tempfile
import zipfile

HERE = os.path.dirname(os.path.abspath(__file__))
CORPUS = os.path.join(HERE, "corpus")
rng = random.Random(12)


def put(target, name, data):
    d = os.path.join(CORPUS, target)
    os.makedirs(d, exist_ok=True)
    if isinstance(data, str):
        data = data.encode()
    with open(os.path.join(d, "seed-" + name), "wb") as f:
        f.write(data)


def clear_seeds(target):
    d = os.path.join(CORPUS, target)
    if os.path.isdir(d):
        for n in os.listdir(d):
            if n.startswith("seed-"):
                os.remove(os.path.join(d, n))


# ---- index files ----------------------------------------------------------------------------

def index_image(docs, count=None):
    out = b"OIDX" + struct.pack("<I", len(docs) if count is None else count)
    for path, text in docs:
        p, t = path.encode() if isinstance(path, str) else path, text.encode() if isinstance(text, str) else text
        out += struct.pack("<I", len(p)) + p + struct.pack("<I", len(t)) + t
    return out


def index_seeds():
    clear_seeds("index_file")
    docs = [("/home/u/notes/apple.txt", "Apple pie and apple juice. Apples grow on trees."),
            ("/home/u/docs/report.docx", "Quarterly report: revenue grew 12% while costs fell."),
            ("C:\\Users\\u\\한글.txt", "대한민국 서울 日本語 ÉCOLE école straße ΣΊΣΥΦΟΣ")]
    put("index_file", "three", index_image(docs))
    put("index_file", "empty", index_image([]))
    put("index_file", "count-too-large", index_image(docs[:1], count=5))
    put("index_file", "cut-record", index_image(docs[:2])[:-7])
    put("index_file", "bad-utf8", index_image([("a\xff.txt".encode("latin-1"), b"caf\xc3 \xed\xa0\x80 ok ok")]))
    put("index_file", "empty-doc", index_image([("", ""), ("x", "a b c dd ee dd")]))
    put("index_file", "bad-magic", b"OIDY\x01\x00\x00\x00")


# ---- GGUF -----------------------------------------------------------------------------------

TYPES = {"F32": (0, 1, 4), "F16": (1, 1, 2), "Q4_0": (2, 32, 18), "Q4_1": (3, 32, 20),
         "Q5_0": (6, 32, 22), "Q5_1": (7, 32, 24), "Q8_0": (8, 32, 34), "Q2_K": (10, 256, 84),
         "Q3_K": (11, 256, 110), "Q4_K": (12, 256, 144), "Q5_K": (13, 256, 176),
         "Q6_K": (14, 256, 210), "BF16": (30, 1, 2)}


def gstr(s):
    b = s.encode()
    return struct.pack("<Q", len(b)) + b


def kv(key, type_id, payload):
    return gstr(key) + struct.pack("<I", type_id) + payload


def kv_u32(key, v):
    return kv(key, 4, struct.pack("<I", v))


def kv_f32(key, v):
    return kv(key, 6, struct.pack("<f", v))


def kv_str(key, v):
    return kv(key, 8, gstr(v))


def kv_arr(key, elem_type, items):
    return kv(key, 9, struct.pack("<IQ", elem_type, len(items)) + b"".join(items))


def tensor_bytes(type_name, n):
    type_id, block, size = TYPES[type_name]
    if type_name == "F32":
        return b"".join(struct.pack("<f", rng.gauss(0, 0.02)) for _ in range(n))
    if type_name in ("F16", "BF16"):
        return b"".join(struct.pack("<H", rng.choice([0x211F, 0xA11F, 0x3C00, 0x0000])) for _ in range(n))
    out = bytearray()
    for _ in range(n // block):
        b = bytearray(rng.getrandbits(8) for _ in range(size))
        # Sensible fp16 scales where the formats keep them.
        if block == 32:
            b[0:2] = struct.pack("<H", 0x211F)
            if type_name in ("Q4_1", "Q5_1"):
                b[2:4] = struct.pack("<H", 0x211F)
        elif type_name == "Q6_K":
            b[208:210] = struct.pack("<H", 0x211F)
        elif type_name in ("Q2_K", "Q4_K", "Q5_K"):
            off = 0 if type_name != "Q2_K" else 80
            b[off:off + 4] = struct.pack("<HH", 0x211F, 0x211F)
        elif type_name == "Q3_K":
            b[108:110] = struct.pack("<H", 0x211F)
        out += b
    return bytes(out)


def gguf(kvs, tensors, version=3, align=32):
    """tensors: (name, dims innermost first, type name)."""
    head = struct.pack("<IIQQ", 0x46554747, version, len(tensors), len(kvs)) + b"".join(kvs)
    data = b""
    for name, dims, tname in tensors:
        n = 1
        for d in dims:
            n *= d
        body = tensor_bytes(tname, n)
        head += gstr(name) + struct.pack("<I", len(dims)) + b"".join(struct.pack("<Q", d) for d in dims)
        head += struct.pack("<IQ", TYPES[tname][0], len(data))
        data += body + b"\0" * ((-len(body)) % align)
    head += b"\0" * ((-len(head)) % align)
    return head + data


def gguf_seeds():
    clear_seeds("gguf")
    meta = [kv("a.u8", 0, b"\xc8"), kv("a.i8", 1, b"\xfb"), kv("a.u16", 2, struct.pack("<H", 60000)),
            kv("a.i16", 3, struct.pack("<h", -300)), kv_u32("a.u32", 4000000000),
            kv("a.i32", 5, struct.pack("<i", -7)), kv_f32("a.f32", 0.5), kv("a.bool", 7, b"\x01"),
            kv_str("a.str", "llama"), kv("a.u64", 10, struct.pack("<Q", 1 << 40)),
            kv("a.i64", 11, struct.pack("<q", -(1 << 40))), kv("a.f64", 12, struct.pack("<d", 1e4)),
            kv_arr("a.strs", 8, [gstr("<s>"), gstr("▁the"), gstr("")]),
            kv_arr("a.nested", 9, [struct.pack("<IQ", 4, 2) + struct.pack("<II", 1, 2)])]
    tensors = []
    for tname, (tid, block, size) in TYPES.items():
        tensors.append(("t." + tname.lower(), [max(block, 32), 2], tname))
    put("gguf", "every-type", gguf(meta, tensors))
    put("gguf", "v2-aligned-64", gguf([kv_u32("general.alignment", 64)] + meta[:4],
                                      [("x", [64], "Q8_0"), ("y", [3, 5], "F32")], version=2, align=64))
    # A tiny model the loader accepts: 32-wide, 2 heads / 1 kv head, one block, 8 tokens.
    n_embd, n_ff, vocab = 32, 64, 8
    model_kv = [kv_str("general.architecture", "llama"), kv_u32("llama.block_count", 1),
                kv_u32("llama.embedding_length", n_embd), kv_u32("llama.feed_forward_length", n_ff),
                kv_u32("llama.attention.head_count", 2), kv_u32("llama.attention.head_count_kv", 1),
                kv_u32("llama.rope.dimension_count", 16), kv_u32("llama.context_length", 256),
                kv_f32("llama.attention.layer_norm_rms_epsilon", 1e-5),
                kv_f32("llama.rope.freq_base", 10000.0),
                kv_arr("tokenizer.ggml.tokens", 8, [gstr(t) for t in
                       ["<unk>", "<s>", "</s>", "▁a", "▁b", "a", "b", "▁"]]),
                kv_u32("tokenizer.ggml.bos_token_id", 1), kv_u32("tokenizer.ggml.eos_token_id", 2)]
    def model(mat):
        return [("token_embd.weight", [n_embd, vocab], mat), ("output_norm.weight", [n_embd], "F32"),
                ("blk.0.attn_q.weight", [n_embd, n_embd], mat),
                ("blk.0.attn_k.weight", [n_embd, 16], mat), ("blk.0.attn_v.weight", [n_embd, 16], mat),
                ("blk.0.attn_output.weight", [n_embd, n_embd], mat),
                ("blk.0.attn_norm.weight", [n_embd], "F32"),
                ("blk.0.ffn_gate.weight", [n_embd, n_ff], mat),
                ("blk.0.ffn_down.weight", [n_ff, n_embd], mat),
                ("blk.0.ffn_up.weight", [n_embd, n_ff], mat), ("blk.0.ffn_norm.weight", [n_embd], "F32")]
    put("gguf", "tiny-llama-q8_0", gguf(model_kv, model("Q8_0")))
    put("gguf", "tiny-llama-q4_0-output", gguf(model_kv, model("Q4_0") + [("output.weight", [n_embd, vocab], "F16")]))
    put("gguf", "no-tensors", gguf(meta[:3], []))


# ---- tokenizer.json -------------------------------------------------------------------------

TEXTS = ["Hello world, how are you? It's 2024-12-17 and café costs 3.50€.",
         "대한민국 日本語 🙂🦙 naïve\tTAB  two  blanks\n",
         "<s> special </s> [CLS] x [SEP] ab ab aab"]


def file_with(model, **parts):
    j = {"version": "1.0", "truncation": None, "padding": None, "added_tokens": [],
         "normalizer": None, "pre_tokenizer": None, "model": model, "post_processor": None,
         "decoder": None}
    j.update(parts)
    return j


def tok_seed(name, j, text):
    put("tokenizer", name, json.dumps(j, ensure_ascii=False, separators=(",", ":")).encode() + b"\0" + text.encode())


def tokenizer_seeds(big):
    clear_seeds("tokenizer")
    if big and os.path.exists(big):
        j = json.load(open(big, encoding="utf-8"))
        m = j["model"]
        keep = {t: i for t, i in m["vocab"].items() if i < 420}
        merges = []
        for mg in m["merges"]:
            a, b = mg.split(" ", 1) if isinstance(mg, str) else mg
            if a in keep and b in keep and a + b in keep:
                merges.append(mg)
        m["vocab"], m["merges"] = keep, merges
        tok_seed("llama-bpe-byte-fallback", j, TEXTS[0])
    wp_vocab = {t: i for i, t in enumerate(
        ["[PAD]", "[UNK]", "[CLS]", "[SEP]", "hello", "world", "##s", "##ing", "play", ",", "?", "café", "un", "##aff", "##able"])}
    tok_seed("wordpiece-bert", file_with(
        {"type": "WordPiece", "unk_token": "[UNK]", "continuing_subword_prefix": "##",
         "max_input_chars_per_word": 100, "vocab": wp_vocab},
        normalizer={"type": "BertNormalizer", "clean_text": True, "handle_chinese_chars": True,
                    "strip_accents": None, "lowercase": True},
        pre_tokenizer={"type": "Whitespace"},
        post_processor={"type": "BertProcessing", "sep": ["[SEP]", 3], "cls": ["[CLS]", 2]},
        decoder={"type": "WordPiece", "prefix": "##", "cleanup": True},
        added_tokens=[{"id": i, "content": t, "single_word": False, "lstrip": False, "rstrip": False,
                       "normalized": False, "special": True} for t, i in list(wp_vocab.items())[:4]]),
        "Hello, playing unaffable worlds? 中文 CAFÉ")
    uni_vocab = [["<unk>", 0.0], ["▁", -2.0], ["▁he", -3.0], ["llo", -3.5], ["▁wor", -4.0], ["ld", -4.0],
                 ["h", -5.0], ["e", -5.0], ["l", -5.0], ["o", -5.0], ["w", -5.0], ["r", -5.0], ["d", -5.0]]
    tok_seed("unigram-metaspace", file_with(
        {"type": "Unigram", "unk_id": 0, "vocab": uni_vocab, "byte_fallback": False},
        normalizer={"type": "Sequence", "normalizers": [{"type": "NFKC"}, {"type": "Replace", "pattern": {"Regex": " {2,}"}, "content": " "}]},
        pre_tokenizer={"type": "Metaspace", "replacement": "▁", "prepend_scheme": "always", "split": True},
        decoder={"type": "Metaspace", "replacement": "▁", "prepend_scheme": "always", "split": True}),
        "hello  world ｈｅｌｌｏ")
    wl = {"the": 0, "final": 1, "countdown": 2, "-": 3, "[UNK]": 4, "<s>": 5, "</s>": 6}
    tok_seed("wordlevel-split-template", file_with(
        {"type": "WordLevel", "vocab": wl, "unk_token": "[UNK]"},
        normalizer={"type": "Lowercase"},
        pre_tokenizer={"type": "Sequence", "pretokenizers": [
            {"type": "Split", "pattern": {"String": "-"}, "behavior": "Isolated", "invert": False},
            {"type": "WhitespaceSplit"}, {"type": "Digits", "individual_digits": True},
            {"type": "Punctuation", "behavior": "Contiguous"}]},
        post_processor={"type": "TemplateProcessing",
                        "single": [{"SpecialToken": {"id": "<s>", "type_id": 0}}, {"Sequence": {"id": "A", "type_id": 0}}, {"SpecialToken": {"id": "</s>", "type_id": 0}}],
                        "pair": [{"Sequence": {"id": "A", "type_id": 0}}, {"Sequence": {"id": "B", "type_id": 1}}],
                        "special_tokens": {"<s>": {"id": "<s>", "ids": [5], "tokens": ["<s>"]},
                                           "</s>": {"id": "</s>", "ids": [6], "tokens": ["</s>"]}}}),
        "The final-countdown 123!! THE")
    # A byte-level BPE: the 256 byte characters and a few merges.
    def byte_chars():
        bs = list(range(ord("!"), ord("~") + 1)) + list(range(0xA1, 0xAD)) + list(range(0xAE, 0x100))
        cs, n = bs[:], 0
        for b in range(256):
            if b not in bs:
                bs.append(b)
                cs.append(256 + n)
                n += 1
        return [chr(c) for c in cs]
    chars = byte_chars()
    vocab = {c: i for i, c in enumerate(chars)}
    merges = [["Ġ", "t"], ["h", "e"], ["Ġt", "he"], ["i", "n"], ["Ġ", "a"], ["e", "r"]]
    for a, b in merges:
        vocab.setdefault(a + b, len(vocab))
    vocab["<|endoftext|>"] = len(vocab)
    tok_seed("bytelevel-bpe", file_with(
        {"type": "BPE", "dropout": None, "unk_token": None, "continuing_subword_prefix": None,
         "end_of_word_suffix": None, "fuse_unk": False, "byte_fallback": False, "ignore_merges": False,
         "vocab": vocab, "merges": merges},
        pre_tokenizer={"type": "ByteLevel", "add_prefix_space": False, "trim_offsets": True, "use_regex": True},
        post_processor={"type": "ByteLevel", "add_prefix_space": True, "trim_offsets": False, "use_regex": True},
        decoder={"type": "ByteLevel", "add_prefix_space": True, "trim_offsets": True, "use_regex": True},
        added_tokens=[{"id": vocab["<|endoftext|>"], "content": "<|endoftext|>", "single_word": False,
                       "lstrip": False, "rstrip": False, "normalized": False, "special": True}]),
        "the thin rather <|endoftext|> in  an 🙂 \u00e9")
    tok_seed("malformed", file_with({"type": "BPE", "vocab": {"a": 0}, "merges": [["a", "b"]]}), "ab")


# ---- ZIP archives and office documents --------------------------------------------------------

def zip_bytes(entries, **kw):
    buf = io.BytesIO()
    with zipfile.ZipFile(buf, "w", **kw) as z:
        for name, data, method in entries:
            z.writestr(zipfile.ZipInfo(name, (2024, 12, 17, 10, 0, 0)), data, compress_type=method)
    return buf.getvalue()


def zip_seeds():
    clear_seeds("zip_office")
    doc = '<?xml version="1.0"?><w:document><w:body><w:p><w:r><w:t>Hello café 日本語</w:t></w:r></w:p><w:p><w:t>second</w:t></w:p></w:body></w:document>'
    put("zip_office", "docx-deflate.docx", zip_bytes([("[Content_Types].xml", "<Types/>", zipfile.ZIP_DEFLATED),
                                                       ("word/document.xml", doc, zipfile.ZIP_DEFLATED)]))
    put("zip_office", "xlsx-bzip2.xlsx", zip_bytes([("xl/sharedStrings.xml", "<sst><si><t>cell one</t></si><si><t>two &amp; three</t></si></sst>", zipfile.ZIP_BZIP2)]))
    put("zip_office", "pptx-lzma.pptx", zip_bytes([("ppt/slides/slide1.xml", "<p:sld><a:t>Slide title</a:t><a:t>point</a:t></p:sld>", zipfile.ZIP_LZMA)]))
    put("zip_office", "all-parts-stored", zip_bytes([("word/document.xml", "<a>x</a>", zipfile.ZIP_STORED),
                                                     ("xl/sharedStrings.xml", "<b>y", zipfile.ZIP_STORED),
                                                     ("ppt/slides/slide1.xml", "z>", zipfile.ZIP_STORED)]))
    put("zip_office", "not-utf8", zip_bytes([("word/document.xml", b"<t>caf\xe9</t>", zipfile.ZIP_DEFLATED)]))
    # The ZIP reader's own test archives, the small ones.
    with tempfile.TemporaryDirectory() as tmp:
        subprocess.run([sys.executable, os.path.join(HERE, "..", "zip", "make_fixtures.py"), tmp],
                       check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        for n in sorted(os.listdir(tmp)):
            p = os.path.join(tmp, n)
            if n.endswith(".zip") and os.path.getsize(p) <= 8192:
                with open(p, "rb") as f:
                    put("zip_office", n, f.read())


# ---- AI replies ------------------------------------------------------------------------------

def replies_seeds():
    clear_seeds("ai_replies")
    put("ai_replies", "ollama-generate", json.dumps({"model": "llama3", "created_at": "2024-12-17T10:00:00Z", "response": "Hello! 안녕하세요", "done": True, "context": [1, 2, 3]}))
    put("ai_replies", "openai-chat", json.dumps({"id": "chatcmpl-1", "object": "chat.completion", "choices": [{"index": 0, "message": {"role": "assistant", "content": "Hi there \u00e9"}, "finish_reason": "stop"}], "usage": {"prompt_tokens": 5}}))
    put("ai_replies", "anthropic-messages", json.dumps({"id": "msg_1", "type": "message", "role": "assistant", "content": [{"type": "text", "text": "Bonjour"}], "stop_reason": "end_turn"}))
    put("ai_replies", "ollama-tags", json.dumps({"models": [{"name": "llama3:8b", "size": 4661224676, "digest": "abc"}, {"name": "tiny", "size": 1023}, {"size": -1}, 7]}))
    put("ai_replies", "ollama-pull-stream", '{"status":"pulling manifest"}\n{"status":"downloading","completed":10,"total":100}\n{"error":"file does not exist"}\n')
    put("ai_replies", "local-models", json.dumps({"object": "list", "data": [{"id": "qwen2.5-7b-instruct"}, {"id": "text-embedding-nomic"}, {"id": 5}, "x"]}))
    put("ai_replies", "error-object", json.dumps({"error": {"message": "Invalid API key", "type": "invalid_request_error"}}))
    put("ai_replies", "not-json", "<html><body>502 Bad Gateway</body></html>")
    put("ai_replies", "nested", "[" * 40 + "]" * 40)


# ---- page messages ---------------------------------------------------------------------------

def page_seeds():
    clear_seeds("page_messages")
    msgs = {
        "search-graph": {"kind": "invoke", "cmd": "search_graph_cmd", "args": {"query": "apple orchard trees"}},
        "search-bm25": {"kind": "invoke", "cmd": "search_bm25", "args": {"query": "Apple ÉCOLE 대한민국"}},
        "search-hybrid": {"kind": "invoke", "cmd": "search_hybrid_cmd", "args": {"query": "banana bread"}},
        "search-bad-arg": {"kind": "invoke", "cmd": "search_bm25", "args": {"query": 5}},
        "index-status": {"kind": "invoke", "cmd": "index_status", "args": {}},
        "version": {"kind": "invoke", "cmd": "get_version"},
        "history": {"kind": "invoke", "cmd": "get_history", "args": None},
        "log": {"kind": "invoke", "cmd": "read_log", "args": {"lines": 3}},
        "quant-status": {"kind": "invoke", "cmd": "quantai_status", "args": {}},
        "quant-list": {"kind": "invoke", "cmd": "quant_list", "args": {}},
        "unknown": {"kind": "invoke", "cmd": "no_such_command", "args": {"a": [1, 2, {"b": None}]}},
        "secret-set": {"kind": "secret_set", "name": "openai", "value": "sk-test"},
        "secret-get": {"kind": "secret_get", "name": "claude"},
        "secret-bad-name": {"kind": "secret_get", "name": "gmail"},
    }
    for name, m in msgs.items():
        put("page_messages", name, json.dumps(m, ensure_ascii=False))
    put("page_messages", "not-json", "{\"kind\":\"invoke\",")
    put("page_messages", "nested-args", '{"kind":"invoke","cmd":"get_version","args":' + "[" * 64 + "]" * 64 + "}")


if __name__ == "__main__":
    index_seeds()
    gguf_seeds()
    tokenizer_seeds(sys.argv[1] if len(sys.argv) > 1 else "/work/shared/fixtures/engine/tokenizer.json")
    zip_seeds()
    replies_seeds()
    page_seeds()
