#!/usr/bin/env python3
"""Writes the seed inputs of every fuzz program into corpus/<target>/ from the cases the
test suite uses. Run again after changing it; the files are small and committed."""
import base64
import io
import json
import pathlib
import struct
import zipfile
import zlib

ROOT = pathlib.Path(__file__).resolve().parent / "corpus"

# A 1x1 PNG, the smallest real portrait.
PNG = bytes.fromhex(
    "89504e470d0a1a0a0000000d4948445200000001000000010806000000"
    "1f15c4890000000d49444154789c6360000000000500010d0a2db40000000049454e44ae426082")


def write(target, name, data):
    folder = ROOT / target
    folder.mkdir(parents=True, exist_ok=True)
    (folder / name).write_bytes(data if isinstance(data, bytes) else data.encode("utf-8"))


def zip_bytes(members, method=zipfile.ZIP_DEFLATED):
    out = io.BytesIO()
    with zipfile.ZipFile(out, "w", method) as z:
        for name, data in members:
            info = zipfile.ZipInfo(name, (2024, 1, 2, 3, 4, 6))
            info.compress_type = method
            z.writestr(info, data)
    return out.getvalue()


CHARACTER = {"name": "Ötzi Wanderer", "custom": {"kept": True},
             "scenarios": [{"id": "s1", "setup": "Glacier"}],
             "discover_source": {"catalog_id": "cat-7", "version": 3}, "avatar": "avatar.png"}

# package_import: byte 0 even = the file as is; odd = "<json>\0<member>\0<bytes>" packed.
packages = {
    "exported": [("character.json", json.dumps(CHARACTER, indent=2, ensure_ascii=False)),
                 ("avatar.png", PNG)],
    "no_portrait": [("character.json", '{"name": "P", "avatar": "avatar.gif"}'),
                    ("other.gif", "GIF")],
    "bmp_portrait": [("character.json", '{"name": "P", "avatar": "Portrait.BMP"}'),
                     ("Portrait.BMP", "BM-bytes")],
    "no_json": [("avatar.png", "x")],
    "nested": [("pkg/character.json", "{}")],
    "bad_json": [("character.json", '{"name": ')],
    "list": [("character.json", "[1, 2]")],
    "latin1": [("character.json", b'{"name": "\xe9"}')],
    "climb": [("character.json", '{"name": "Evil", "avatar": "../evil"}'), ("../evil", "x")],
    "version": [("character.json", '{"name": "V", "version": "7", "_folder": "/x"}')],
}
for name, members in packages.items():
    write("package_import", name, b"\x00" + zip_bytes(members))
write("package_import", "stored", b"\x00" + zip_bytes(packages["exported"], zipfile.ZIP_STORED))
write("package_import", "text", b"\x00This is not a package")
for name, spec in {
    "packed_portrait": b'{"name": "P", "avatar": "avatar.png"}\x00avatar.png\x00' + PNG,
    "packed_plain": json.dumps(CHARACTER).encode(),
    "packed_version": b'{"name": "V", "version": 2.0, "publishing": {"status": "x"}}',
}.items():
    write("package_import", name, b"\x03" + spec)

# chat_stream: body, then the piece length, the cutting seed and the form (even: as is).
def stream_seed(body, longest=7, seed=12345):
    return body.encode() + bytes([longest]) + struct.pack("<I", seed) + b"\x00"

def chat_line(content, done=False, **extra):
    obj = {"model": "m:1", "created_at": "2024-01-01T00:00:00Z",
           "message": {"role": "assistant", "content": content}, "done": done}
    obj.update(extra)
    return json.dumps(obj, ensure_ascii=False)

reply = "".join(chat_line(f) + "\n" for f in ["Héllo", ", ", "wörld 😀", "!"])
final = chat_line("", True, done_reason="stop") + "\n"
streams = {
    "reply": reply + final,
    "crlf": reply.replace("\n", "\r\n") + "\r\n" + final,
    "no_final_newline": reply + final.rstrip("\n"),
    "text_in_final": chat_line("last", True, done_reason="length"),
    "error_line": chat_line("a") + '\n{"error": "out of memory"}\n',
    "no_done": reply,
    "broken_line": '{"message": {"content": "a"}\n',
    "not_object": "[1]\n" + final,
}
for name, body in streams.items():
    write("chat_stream", name, stream_seed(body))
write("chat_stream", "rendered", b"abc\x00def\x00ghi" + b"\x05\x07\x01\x01\x01\x01\x01\x01\x01")

# character_record / persona_record: record files as they may be found.
characters = {
    "hand_made": '{\n  "zeta": {"b": 1, "a": [3, 2]},\n  "name": "Hand",\n  "id": "11111111-aaaa",'
                 '\n  "publishing": {"server_submission_id": "s-9", "status": "submitted"},'
                 '\n  "alpha": null\n}',
    "named": '{"name": "bob", "id": "b"}',
    "no_name": '{"id": "no-name"}',
    "broken": '{"name": "Broken", ',
    "list": '["not", "an", "object"]',
    "versions": '{"name": "V", "version": "3", "discover_stats": {"installs": 4}}',
    "odd_id": '{"id": "../../x/y", "name": "Odd", "avatar": "../avatar.png", "_folder": "/nowhere"}',
    "exported": json.dumps(CHARACTER, indent=2, ensure_ascii=False),
    "too_deep": '{"x": ' + "[" * 600 + "]" * 600 + "}",
}
for name, text in characters.items():
    write("character_record", name, text)
personas = {
    "named": '{"id": "a", "name": "Mara"}',
    "blank_name": '{"id": "b", "name": "", "x": [1]}',
    "no_name": '{"id": "c"}',
    "string": '"not an object"',
    "full": '{"name": "Sam Ríos", "version": 5, "pronouns": "she/her", "address_as": null}',
    "numeric_id": '{"id": 7, "name": "Seven"}',
}
for name, text in personas.items():
    write("persona_record", name, text)

# settings_load: config.json forms.
settings = {
    "defaults": json.dumps({"selected_model_id": None, "system_prompt": "You are …",
                            "context_length": 8192, "user_name": "", "creator_handle": "",
                            "default_persona_id": None, "account_email": ""}, indent=2),
    "partial": '{"user_name": "Ann", "selected_model_id": null}',
    "unicode": '{"user_name": "Zo\\u00eb \\u00c5lund \\ud83d\\ude00", "extra": [1, {"a": 2.5}]}',
    "broken": '{"user_name": ',
    "list": "[1, 2, 3]",
    "numbers": '{"context_length": 1e3, "big": 18446744073709551615, "neg": -0.0}',
    "too_deep": '{"a": ' + "[" * 600 + "]" * 600 + "}",
}
for name, text in settings.items():
    write("settings_load", name, text)

# session_token: token file forms.
tokens = {
    "legacy": "DEV1:" + base64.urlsafe_b64encode("tök/en?+".encode()).decode(),
    "legacy_blanks": "DEV1:" + base64.urlsafe_b64encode(b" spaced ").decode(),
    "protected": "DPAPI1:\x01\x02\x03garbage",
    "no_prefix": base64.urlsafe_b64encode(b"tok").decode(),
    "damaged": "DEV1:dG9r!w==",
    "cut": "DEV1:dG9rZ",
    "standard_alphabet": "DEV1:+/8=",
    "not_utf8": "DEV1:" + base64.urlsafe_b64encode(b"\xff\xfe").decode(),
}
for name, text in tokens.items():
    write("session_token", name, text)

# ollama_host: OLLAMA_HOST values.
hosts = ["", "   ", "1.2.3.4", ":56789", "127.0.0.1:8080", "http://example.test",
         "https://example.test:9000/path", "[::1]:11500", "[::1]", "::1", ' "0.0.0.0:11435" ',
         "'localhost'", "localhost:notaport", "127.0.0.1:99999"]
for i, value in enumerate(hosts):
    write("ollama_host", f"value{i:02d}", value)

# character_card: byte 0 % 3 == 0: a PNG file; 1: a JSON card; 2: JSON put in a `chara` chunk
# (`ccv3` when bit 2 is set).
def png_chunk(kind, data):
    return struct.pack(">I", len(data)) + kind + data + struct.pack(
        ">I", zlib.crc32(kind + data) & 0xffffffff)


def png_with(chunks):
    return PNG[:-12] + b"".join(chunks) + PNG[-12:]


CARDS = pathlib.Path(__file__).resolve().parent.parent / "tests" / "fixtures" / "cards"
for fixture in sorted(CARDS.glob("*.json")):
    body = fixture.read_bytes()
    write("character_card", "json_" + fixture.stem, b"\x01" + body)
    write("character_card", "chunk_" + fixture.stem, b"\x02" + body)
    write("character_card", "png_" + fixture.stem,
          b"\x00" + png_with([png_chunk(b"tEXt", b"chara\x00" + base64.b64encode(body))]))
v3 = (CARDS / "v3_full.json").read_bytes()
write("character_card", "png_both", b"\x00" + png_with([
    png_chunk(b"tEXt", b"chara\x00" + base64.b64encode(b'{"name": "old", "first_mes": ""}')),
    png_chunk(b"iTXt", b"ccv3\x00\x01\x00en\x00\x00" + zlib.compress(base64.b64encode(v3)))]))
write("character_card", "png_plain", b"\x00" + PNG)
write("character_card", "bad_base64", b"\x00" + png_with([png_chunk(b"tEXt", b"chara\x00!!")]))
write("character_card", "examples", b"\x01" + json.dumps({"name": "E", "first_mes": "", "mes_example":
      "<START>\n{{user}}: a\n{{char}}: b\nc\n<START>\n<BOT>: d\n{{user}}: e"}).encode())
write("character_card", "quellor_export", b"\x05" + json.dumps({
    "spec": "chara_card_v3", "spec_version": "3.0", "data": {
        "name": "Q", "description": "S", "first_mes": "", "extensions": {"quellor": {
            "record": {"name": "Q", "summary": "S", "character_card": {}},
            "card_keys": ["creator"]}}, "creator": "c"}}).encode())

write("character_card", "flat", b"\x01" + json.dumps({
    "char_name": "F", "char_persona": "{{char}}", "world_scenario": "w", "char_greeting": "g",
    "example_dialogue": "<START>\n{{user}}: a\n{{char}}: b"}).encode())
write("character_card", "bare_book", b"\x01" + json.dumps({
    "spec": "chara_card_v2", "data": {"name": "B", "character_book": {"entries": [
        {"keys": ["k"], "content": "c"}, {"content": "d", "constant": True}, 3]}}}).encode())
write("character_card", "book_filled", b"\x05" + json.dumps({
    "spec": "chara_card_v3", "data": {"name": "Q", "character_book": {"extensions": {}, "entries": [
        {"keys": [], "content": "c", "extensions": {}, "enabled": True, "insertion_order": 0,
         "use_regex": False}]}, "extensions": {"quellor": {
            "record": {"name": "Q", "character_card": {}}, "card_keys": ["character_book"],
            "book_filled": {"book": ["extensions"], "entries": {"0": ["keys", "extensions",
                                                                     "enabled", "use_regex"],
                                                               "x": ["content"]}}}}}}).encode())

# Dictionaries: JSON tokens and the keys each reader looks at.
# sillytavern_chat: the chat files of the test fixture, and the date forms they carry.
CHATS = pathlib.Path(__file__).resolve().parent.parent / "tests" / "fixtures" / "sillytavern" / "chats"
for number, chat in enumerate(sorted(CHATS.glob("*/*.jsonl"))):
    write("sillytavern_chat", f"fixture_{number}", chat.read_bytes())
write("sillytavern_chat", "dates", "\n".join(json.dumps(line) for line in [
    {"user_name": "U", "character_name": "C", "create_date": "2024-7-4 @9h 5m 0s 0ms"},
    {"mes": "a", "send_date": "July 4, 2024 3:01pm"},
    {"mes": "b", "send_date": "2024-08-01T20:00:00.5+02:00", "is_user": True},
    {"mes": "c", "send_date": 1720105260000, "swipes": ["x", "y"], "swipe_id": 1},
    {"mes": "d", "send_date": "1720105260", "is_system": True}]) + "\n")

JSON_TOKENS = ['{', '}', '[', ']', ':', ',', '"', 'true', 'false', 'null', '-0', '1e400',
               '0.5', '18446744073709551616', '\\u0000', '\\ud83d\\ude00', '\\"']
KEYS = {
    "sillytavern_chat": ["user_name", "character_name", "create_date", "chat_metadata", "name",
                         "is_user", "is_system", "send_date", "mes", "swipes", "swipe_id",
                         "extra", "\r\n", "\n", " @", "h ", "m ", "s ", "ms", "T", "Z", "+02:00",
                         "July 4, 2024 3:01pm", "\xef\xbb\xbf"],
    "chat_stream": ["message", "content", "role", "done", "done_reason", "error", "stop", "\r\n"],
    "character_record": ["id", "name", "version", "scenarios", "publishing", "discover_stats",
                         "avatar", "_folder", "created_at", "updated_at", "status"],
    "persona_record": ["id", "name", "version", "address_as", "pronouns", "appearance",
                       "description", "avatar", "_folder", "created_at"],
    "settings_load": ["selected_model_id", "system_prompt", "context_length", "user_name",
                      "creator_handle", "default_persona_id", "account_email"],
    "character_card": ["spec", "chara_card_v2", "chara_card_v3", "data", "name", "description",
                       "personality", "scenario", "first_mes", "mes_example", "creator_notes",
                       "alternate_greetings", "tags", "extensions", "quellor", "record",
                       "card_keys", "character_card", "scenarios", "example_dialogue",
                       "<START>", "{{user}}:", "{{char}}:", "<BOT>:", "tEXt", "iTXt", "zTXt",
                       "IEND", "chara", "ccv3", "char_name", "char_persona", "world_scenario",
                       "char_greeting", "example_dialogue", "character_book", "entries", "keys",
                       "content", "enabled", "insertion_order", "use_regex", "book_filled",
                       "book"],
    "package_import": ["character.json", "avatar", "avatar.png", "version", "name", "PK\x03\x04",
                       "PK\x01\x02", "PK\x05\x06", "PK\x06\x06", "PK\x06\x07", "../", "\\"],
}
DICT = pathlib.Path(__file__).resolve().parent / "dict"
DICT.mkdir(exist_ok=True)
def dict_entry(text):
    out = ""
    for b in text.encode("utf-8"):
        c = chr(b)
        out += c if 32 <= b < 127 and c not in '\\"' else f"\\x{b:02x}"
    return f'"{out}"'

for target, keys in KEYS.items():
    entries = [dict_entry(t) for t in JSON_TOKENS] + [dict_entry(k) for k in keys]
    entries += [dict_entry(json.dumps(k)) for k in keys if k.isprintable()]
    (DICT / f"{target}.dict").write_text("\n".join(entries) + "\n")
