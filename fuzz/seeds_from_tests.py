#!/usr/bin/env python3
"""Writes the fuzz targets' seed corpora and dictionaries from the project's own samples.

Seeds: every string literal of tests/*.cpp and tools/sim/*.cpp (adjacent literals joined, as the
compiler joins them) that is, or looks like, a message of one of the fuzz targets, sorted to
its target by the keys it holds, and written in the target's input form to
fuzz/corpus/<target>/seed-<sha1>. Dictionaries: fuzz/dict/service.dict with JSON's own tokens,
every key that a record of the service declares (json::field in client/, iot/) and the words
that the service compares texts with; fuzz/dict/bson.dict with the same keys as BSON element
names. Regression inputs (crash-*) are never touched.

    python3 fuzz/seeds_from_tests.py            # rewrite the seeds and dictionaries
"""
import hashlib
import json
import re
import struct
import sys
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
FUZZ = ROOT / "fuzz"

PLATFORM = ["platform_" + op for op in (
    "stat", "login", "refresh", "status_page", "device_config", "offhook", "offer", "onhook",
    "control", "reboot")]
TARGETS = ["config", *PLATFORM, "event_stream", "mqtt_control", "mqtt_switch", "mqtt_scenario",
           "mqtt_user", "rpc", "bson"]

CONFIG_KEYS = {"version", "user", "password", "api-url-base", "ws-url", "broker", "reboot-user",
               "reboot-password", "ca-file", "mqtt-ca-file", "mqtt-cert-file", "mqtt-key-file",
               "mqtt-user", "mqtt-password", "mongo-url", "metrics-listen"}


# --- C++ string literals ------------------------------------------------------------------------

SIMPLE_ESCAPES = {"n": "\n", "t": "\t", "r": "\r", "0": "\0", "\\": "\\", '"': '"', "'": "'",
                  "a": "\a", "b": "\b", "f": "\f", "v": "\v", "?": "?"}


def literals(text):
    """The string literals of a C++ source, adjacent ones joined: (line, value) pairs."""
    out = []
    i, n = 0, len(text)
    current, start_line = None, 0

    def flush():
        nonlocal current
        if current is not None:
            out.append((start_line, current))
        current = None

    while i < n:
        c = text[i]
        if text.startswith("//", i):
            i = text.find("\n", i)
            i = n if i < 0 else i
            continue
        if text.startswith("/*", i):
            j = text.find("*/", i + 2)
            i = n if j < 0 else j + 2
            continue
        if c == "'":  # a character literal
            j = i + 1
            while j < n and text[j] != "'":
                j += 2 if text[j] == "\\" else 1
            i = j + 1
            continue
        m = re.match(r'(?:u8|u|U|L)?R"([^()\\\s]{0,16})\(', text[i:i + 40])
        if m and (i == 0 or not (text[i - 1].isalnum() or text[i - 1] == "_")):
            delim = ")" + m.group(1) + '"'
            body_start = i + m.end()
            end = text.find(delim, body_start)
            if end < 0:
                break
            value = text[body_start:end]
            i = end + len(delim)
        elif c == '"' and (i == 0 or not (text[i - 1].isalnum() or text[i - 1] == "_")):
            j = i + 1
            buf = []
            while j < n and text[j] != '"':
                if text[j] == "\\":
                    e = text[j + 1]
                    if e in SIMPLE_ESCAPES and not (e == "0" and text[j + 2:j + 3].isdigit()):
                        buf.append(SIMPLE_ESCAPES[e])
                        j += 2
                    elif e == "x":
                        k = j + 2
                        while k < n and text[k] in "0123456789abcdefABCDEF":
                            k += 1
                        buf.append(chr(int(text[j + 2:k], 16)))
                        j = k
                    elif e in "01234567":
                        k = j + 1
                        while k < j + 4 and text[k] in "01234567":
                            k += 1
                        buf.append(chr(int(text[j + 1:k], 8)))
                        j = k
                    elif e == "u":
                        buf.append(chr(int(text[j + 2:j + 6], 16)))
                        j += 6
                    else:
                        buf.append(e)
                        j += 2
                else:
                    buf.append(text[j])
                    j += 1
            value = "".join(buf)
            i = j + 1
        else:
            if not c.isspace():
                flush()
            i += 1
            continue
        # A literal: joined to the previous one when only blanks lie between them (anything
        # else has ended that one above).
        line = text.count("\n", 0, i) + 1
        if current is None:
            current, start_line = value, line
        else:
            current += value
    flush()
    return out


def as_bytes(value):
    """A literal's bytes: its characters as UTF-8, but \\xNN escapes as the byte they name."""
    out = bytearray()
    for ch in value:
        out += bytes([ord(ch)]) if 0x80 <= ord(ch) <= 0xFF else ch.encode("utf-8", "surrogatepass")
    return bytes(out)


# --- sorting samples to targets ----------------------------------------------------------------

def keys_of(doc):
    return {k.lower() for k in doc} if isinstance(doc, dict) else set()


def targets_of(text, path):
    """The targets whose input `text` is (a payload of), by its keys; none when it is none's."""
    try:
        doc = json.loads(text)
    except (ValueError, RecursionError):
        doc = None
    if doc is None:
        # Not JSON (cut short, or not JSON at all): sorted by what it names, when it looks like
        # a message at all.
        if not text.lstrip().startswith(("{", "[")):
            return []
        low = text.lower()
        for word, target in (('"action"', "rpc"), ('"diff"', "event_stream"), ("10900", "event_stream"),
                             ('"platform"', "mqtt_control"), ('"scenarios"', "mqtt_scenario"),
                             ('"scenario"', "mqtt_switch"), ('"tag"', "mqtt_user"),
                             ('"api-url-base"', "config"), ('"broker"', "config"),
                             ('"success"', "platform_reboot")):
            if word in low:
                return [target]
        if '"status"' in low:
            return PLATFORM
        return []
    keys = keys_of(doc)
    if not keys:
        return []
    if "action" in keys:
        return ["rpc"]
    if keys <= CONFIG_KEYS | {"unknown", "extra"} and keys & CONFIG_KEYS:
        return ["config"]
    data = next((v for k, v in doc.items() if k.lower() == "data"), None)
    if "diff" in keys_of(data) or doc.get("status") == 10900 or doc.get("Status") == 10900:
        return ["event_stream"]
    if "platform" in keys and not keys & {"status", "data"}:
        return ["mqtt_control"]
    if keys & {"scenarios", "active", "stags"} and "status" not in keys:
        return ["mqtt_scenario"]
    if keys == {"scenario"} or (keys & {"scenario"} and len(keys) <= 2 and "status" not in keys):
        return ["mqtt_switch"]
    if keys == {"tag"} or ("tag" in keys and len(keys) <= 2):
        return ["mqtt_user"]
    if "success" in keys:
        return ["platform_reboot"]
    if keys & {"devid", "class"} and "device" in keys:
        return ["bson"]
    if keys & {"status", "message"} or ("data" in keys and len(keys) <= 3):
        if isinstance(data, dict) and "uuid" in keys_of(data):
            return ["platform_stat"]
        if isinstance(data, dict) and "token" in keys_of(data):
            return ["platform_login", "platform_refresh"]
        if isinstance(data, list):
            return ["platform_status_page"]
        if isinstance(data, dict) and keys_of(data) & {"name", "location"}:
            return ["platform_device_config"]
        if "status" in keys and "msg" not in keys and "uuid" not in keys:
            return ["platform_offhook", "platform_offer", "platform_onhook", "platform_control",
                    "platform_device_config"]
    return []


# --- input forms --------------------------------------------------------------------------------

# The RPC target's script bytes: store answers with 3 records; with 10 cameras (the class is
# full); the store unreachable and the platform refusing.
RPC_SCRIPTS = [bytes([3 << 2, 0]), bytes([10 << 2, 0]), bytes([1 | (12 << 2), 3])]


def bson_element(name, value):
    key = name.encode() + b"\0"
    if isinstance(value, dict) and len(value) == 1:
        (tag, v), = value.items()
        if tag == "$numberInt":
            return b"\x10" + key + struct.pack("<i", int(v))
        if tag == "$numberLong":
            return b"\x12" + key + struct.pack("<q", int(v))
        if tag == "$numberDouble":
            return b"\x01" + key + struct.pack("<d", float(v))
        if tag == "$oid":
            return b"\x07" + key + bytes.fromhex(v)
        if tag == "$date":
            ms = int(v["$numberLong"]) if isinstance(v, dict) else int(v)
            return b"\x09" + key + struct.pack("<q", ms)
        if tag == "$numberDecimal":
            digits, _, frac = v.partition(".")
            coeff, exp = int(digits + frac), -len(frac)
            return b"\x13" + key + struct.pack("<QQ", coeff, (exp + 6176) << 49)
        if tag == "$binary":
            import base64
            data = base64.b64decode(v["base64"])
            return b"\x05" + key + struct.pack("<i", len(data)) + bytes.fromhex(v["subType"]) + data
        if tag == "$regularExpression":
            return b"\x0b" + key + v["pattern"].encode() + b"\0" + v["options"].encode() + b"\0"
        if tag == "$minKey":
            return b"\xff" + key
        if tag == "$maxKey":
            return b"\x7f" + key
        if tag == "$undefined":
            return b"\x06" + key
    if isinstance(value, dict):
        return b"\x03" + key + bson_document(value)
    if isinstance(value, list):
        return b"\x04" + key + bson_document({str(i): v for i, v in enumerate(value)})
    if isinstance(value, bool):
        return b"\x08" + key + (b"\1" if value else b"\0")
    if value is None:
        return b"\x0a" + key
    if isinstance(value, int):
        if -2**31 <= value < 2**31:
            return b"\x10" + key + struct.pack("<i", value)
        if -2**63 <= value < 2**63:
            return b"\x12" + key + struct.pack("<q", value)
        return b"\x01" + key + struct.pack("<d", float(value))
    if isinstance(value, float):
        return b"\x01" + key + struct.pack("<d", value)
    s = value.encode("utf-8", "surrogatepass")
    return b"\x02" + key + struct.pack("<i", len(s) + 1) + s + b"\0"


def bson_body(doc):
    return b"".join(bson_element(k, v) for k, v in doc.items())


def bson_document(doc):
    body = bson_body(doc)
    return struct.pack("<i", len(body) + 5) + body + b"\0"


def inputs_for(target, raw, text):
    """The target's inputs made from one sample."""
    if target == "rpc":
        return [script + raw for script in RPC_SCRIPTS]
    if target.startswith("platform_"):
        return [b"\0" + raw]
    if target == "mqtt_switch":
        return [raw]
    if target == "bson":
        try:
            doc = json.loads(text)
        except ValueError:
            return []
        if not isinstance(doc, dict):
            return []
        if "devId" not in doc and "device" not in doc:
            doc = {"devId": "d1", "class": "camera", "device": doc}
        if "$DEV" in text:
            return []
        try:
            return [bson_body(doc)]
        except (ValueError, KeyError, TypeError, AttributeError):
            return []
    return [raw]


def extra_inputs(samples):
    """Inputs that join samples: the switch under each scenario configuration of the tests,
    the intercom's sequences of the event stream tests, and each platform reader's failures at
    every stage and under other HTTP statuses."""
    extra = {t: [] for t in TARGETS}
    configs = [raw for t, raw in samples if t == "mqtt_scenario"][:8]
    switches = [raw for t, raw in samples if t == "mqtt_switch"][:6]
    for cfg in configs:
        for sw in switches:
            extra["mqtt_switch"].append(cfg + b"\0" + sw)
    intercom = [raw for t, raw in samples if t == "event_stream" and b"10900" in raw]
    for i in range(0, len(intercom) - 1, 2):
        extra["event_stream"].append(b"\0".join(intercom[i:i + 4]))
    for target in PLATFORM:
        first = next((raw for t, raw in samples if t == target), b'{"status":0,"message":"ok"}')
        for how in (5, 6, 7, 2 << 3, 3 << 3):
            extra[target].append(bytes([how]) + first)
    return extra


# --- dictionaries -------------------------------------------------------------------------------

WORDS = [
    "on", "off", "disable", "mute", "unmute", "extend", "pc", "visualizer", "active", "silent",
    "camera", "computer", "audio", "displayer", "ringing", "offhook", "onhook", "idle", "talking",
    "禁用", "true", "false", "iot/new", "iot/list", "iot/detail", "iot/update", "iot/delete",
    "iot/all/list", "tone/list", "vlan/list", "interface/list", "resolution/list", "ipcall",
    "config/list", "scenario/set", "tcp://", "mqtt://", "ssl://", "mqtts://", "https://", "http://",
    "wss://", "mongodb://", "127.0.0.1:9100", "[::1]:9100", "10900", "9223372036854775807",
    "-9223372036854775808", "18446744073709551616", "1e400", "-0", "0.5", "\\u0000", "\\ud800",
    "\\udc00", "\\u00e9", "\\\"", "vantrel/device/state", "vantrel/device/control/",
    "vantrel/srv/scenario/", "vantrel/srv/rpc/request/", "vantrel/device/rpc/response",
]
JSON_TOKENS = ["{", "}", "[", "]", ":", ",", "\"", "null", "true", "false", "{}", "[]", "\"\""]


def service_keys():
    keys = set()
    for path in list((ROOT / "client").rglob("*.h")) + list((ROOT / "client").rglob("*.cpp")) + \
            list((ROOT / "iot").rglob("*.h")):
        keys.update(re.findall(r'json::field\("([^"]*)"', path.read_text()))
    return sorted(keys)


def dict_line(token):
    escaped = "".join(c if 0x20 <= ord(c) < 0x7f and c not in '"\\' else
                      "\\" + c if c in '"\\' else
                      "".join("\\x%02X" % b for b in c.encode("utf-8")) for c in token)
    return '"' + escaped + '"'


def bson_dict_line(data):
    return '"' + "".join(chr(b) if 0x20 <= b < 0x7f and chr(b) not in '"\\' else
                         "\\" + chr(b) if chr(b) in '"\\' else "\\x%02X" % b for b in data) + '"'


def write_dicts():
    (FUZZ / "dict").mkdir(exist_ok=True)
    keys = service_keys() + sorted(CONFIG_KEYS)
    lines = ["# JSON's tokens, the keys of the service's records and the words it compares with.",
             "# Written by fuzz/seeds_from_tests.py."]
    seen = set()
    for t in JSON_TOKENS + ['"%s":' % k for k in keys] + ['"%s"' % w for w in WORDS]:
        if t not in seen:
            seen.add(t)
            lines.append(dict_line(t))
    (FUZZ / "dict" / "service.dict").write_text("\n".join(lines) + "\n")

    lines = ["# The keys of the stored records as BSON element names, with the element types the",
             "# store writes and reads. Written by fuzz/seeds_from_tests.py."]
    seen = set()
    for k in ["devId", "class", "device", "index", "name", "modelId", "modelName", "handler", "states",
              "resource", "group", "properities", "key", "type", "value", "description", "force",
              "_id", "0", "1"]:
        for kind in (0x01, 0x02, 0x03, 0x04, 0x08, 0x0A, 0x10, 0x12):
            token = bytes([kind]) + k.encode() + b"\0"
            if token not in seen:
                seen.add(token)
                lines.append(bson_dict_line(token))
    for kind in (0x05, 0x06, 0x07, 0x09, 0x0B, 0x0D, 0x0E, 0x0F, 0x11, 0x13, 0x7F, 0xFF):
        lines.append(bson_dict_line(bytes([kind])))
    (FUZZ / "dict" / "bson.dict").write_text("\n".join(lines) + "\n")


# --- the corpora --------------------------------------------------------------------------------

def main():
    sources = sorted((ROOT / "tests").glob("*.cpp")) + sorted((ROOT / "tools" / "sim").glob("*.cpp"))
    samples = []  # (target, raw bytes)
    for path in sources:
        for _, value in literals(path.read_text()):
            if len(value) < 2 or len(value) > 20000:
                continue
            for target in targets_of(value, path):
                samples.append((target, as_bytes(value)))
    per_target = {t: [] for t in TARGETS}
    for target, raw in samples:
        for item in inputs_for(target, raw, raw.decode("utf-8", "replace")):
            per_target[target].append(item)
        if target == "bson":
            continue
        if target in ("rpc",):
            # A request's parameters that describe a sub-device are stored records too.
            try:
                param = json.loads(raw).get("param")
            except (ValueError, AttributeError):
                param = None
            if isinstance(param, dict) and "class" in param:
                per_target["bson"] += inputs_for("bson", b"", json.dumps(dict(param, devId="d1")))
    for target, items in extra_inputs(samples).items():
        per_target[target] += items

    for target in TARGETS:
        folder = FUZZ / "corpus" / target
        folder.mkdir(parents=True, exist_ok=True)
        for old in folder.glob("seed-*"):
            old.unlink()
        for item in dict.fromkeys(per_target[target]):
            name = "seed-" + hashlib.sha1(item).hexdigest()
            (folder / name).write_bytes(item)
        print(f"{target}: {len(set(per_target[target]))} seeds", file=sys.stderr)
    write_dicts()


if __name__ == "__main__":
    main()
