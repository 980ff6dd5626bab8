#!/usr/bin/env python3
"""Write the seed corpora of the fuzz targets, fuzz/corpus/<target>/, from the protocol vectors
(tests/data/protocol-vectors), the sample tool definitions (tests/data/roms) and sample workspaces.

Each seed is laid out the way its target reads its input (see the comment at the top of each
fuzz/*/fuzz_*.cpp). Seeds written here start with "seed-"; other files in the folders (inputs that
once found a fault, captures of real sessions) are left alone. Run from anywhere:

    python3 scripts/make-fuzz-corpus.py
"""

import json
import os
import shutil
import struct

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
VECTORS = os.path.join(ROOT, "tests", "data", "protocol-vectors")
ROMS = os.path.join(ROOT, "tests", "data", "roms")
CORPUS = os.path.join(ROOT, "fuzz", "corpus")

# Longest reply the client takes (ndi::kMaxReplySize): a binary header, 65536 body bytes and a CRC.
MAX_REPLY = 65536 + 8


def crc16(data):
    """The CRC of NDI replies and commands (polynomial 0xA001, reflected, initial value 0)."""
    crc = 0
    for byte in data:
        crc ^= byte
        for _ in range(8):
            crc = (crc >> 1) ^ 0xA001 if crc & 1 else crc >> 1
    return crc


def binary_reply(body):
    header = b"\xC4\xA5" + struct.pack("<H", len(body))
    return header + struct.pack("<H", crc16(header)) + body + struct.pack("<H", crc16(body))


def text_reply(text):
    data = text.encode("latin-1")
    return data + b"%04X\r" % crc16(data)


def crc64(data):
    """The CRC of OpenIGTLink bodies (ECMA-182 polynomial, not reflected, initial value 0)."""
    crc = 0
    for byte in data:
        crc ^= byte << 56
        for _ in range(8):
            crc = ((crc << 1) ^ 0x42F0E1EBA9EA3693) if crc & (1 << 63) else crc << 1
            crc &= (1 << 64) - 1
    return crc


def igtl_message(kind, device, body=b"", version=1):
    """A message as a client sends it: the 58-byte big-endian header, then the body."""
    header = struct.pack(">H12s20sQQQ", version, kind.encode(), device.encode(), 0, len(body), crc64(body))
    return header + body


def cases(name):
    with open(os.path.join(VECTORS, name)) as f:
        return json.load(f)["cases"]


class Corpus:
    def __init__(self, target):
        self.folder = os.path.join(CORPUS, target)
        os.makedirs(self.folder, exist_ok=True)
        for old in os.listdir(self.folder):
            if old.startswith("seed-"):
                os.remove(os.path.join(self.folder, old))

    def add(self, name, data):
        safe = "".join(c if c.isalnum() or c in "-_." else "_" for c in name)
        with open(os.path.join(self.folder, "seed-" + safe), "wb") as f:
            f.write(data)


def option_of(command):
    """The reply option of "BX:180F", "TX:1005", "PHINF:0A0025" (the last four hex digits)."""
    parameters = command.split(":", 1)[1] if ":" in command else ""
    return int(parameters[-4:], 16) if len(parameters) >= 4 else 0


def main():
    bx = [c for c in cases("bx_replies.json") if "reply_hex" in c]
    tx = [c for c in cases("tx_replies.json") if "reply_text" in c]
    texts = [c for c in cases("text_replies.json") if "reply_text" in c]
    errors = cases("errors_and_quirks.json")

    # BX decoder: option (2 bytes, little-endian), then the body between header and CRC.
    corpus = Corpus("fuzz_bx")
    for c in bx:
        reply = bytes.fromhex(c["reply_hex"])
        corpus.add(c["name"], struct.pack("<H", option_of(c["command"])) + reply[6:-2])

    # BX2 reply: the whole reply (short or extended header, or a stream packet around one).
    corpus = Corpus("fuzz_bx2")
    for c in cases("bx2_replies.json"):
        if "reply_hex" in c and c["reply_structure"]["form"] != "text":
            corpus.add(c["name"], bytes.fromhex(c["reply_hex"]))

    # TX decoder: option, then the text without CRC and CR.
    corpus = Corpus("fuzz_tx")
    for c in tx:
        corpus.add(c["name"], struct.pack("<H", option_of(c["command"])) + c["reply_text"][:-5].encode("latin-1"))

    # Port handle decoders: 0 PHSR, 1 PHRQ, 2 PHINF, the PHINF option, the text.
    corpus = Corpus("fuzz_port_handles")
    for c in texts:
        name = c["command"].split(":", 1)[0]
        selector = {"PHSR": 0, "PHRQ": 1, "PHINF": 2}.get(name)
        if selector is None:
            continue
        option = option_of(c["command"]) if name == "PHINF" else 0
        corpus.add(c["name"], bytes([selector]) + struct.pack("<H", option) + c["reply_text"][:-5].encode("latin-1"))

    # Framer: mode and piece size (bit 0 binary, the rest the piece size less one, 127 all at once), then
    # the bytes.
    corpus = Corpus("fuzz_framer")
    for c in bx:
        reply = bytes.fromhex(c["reply_hex"])
        corpus.add(c["name"] + "-whole", b"\xFF" + reply)
        corpus.add(c["name"] + "-bytewise", b"\x01" + reply)
    for c in tx + texts:
        corpus.add(c["name"], b"\xFE" + c["reply_text"].encode("latin-1"))
    for c in errors:
        if "reply_hex" in c:
            corpus.add(c["name"], b"\xFF" + bytes.fromhex(c["reply_hex"]))
    # Past the framer's first buffer, up to the longest reply, and text without an end.
    for size in (4096, 5000, 0xFFFF):
        corpus.add("binary-body-%d" % size, b"\xFF" + binary_reply(bytes(i % 251 for i in range(size))))
    corpus.add("text-too-long", b"\xFE" + b"A" * (MAX_REPLY + 16))
    corpus.add("text-too-long-in-pieces", b"\x80" + b"A" * (MAX_REPLY + 16))
    corpus.add("more-than-the-buffer-at-once", b"\xFE" + b"C" * (MAX_REPLY + 8192 + 16))
    corpus.add("text-long", b"\xFE" + text_reply("B" * 6000))

    # Simulator: system (0 Vicra, 1 Vega, 2 Aurora, 3 Spectra...), then command lines.
    commands = [c["command_bytes"] for f in ("bx_replies.json", "tx_replies.json", "text_replies.json",
                                             "crc_and_framing.json", "errors_and_quirks.json")
                for c in cases(f) if "command_bytes" in c]
    corpus = Corpus("fuzz_sim_commands")
    session = "INIT:\rCOMM:50000\rVER:4\rPHSR:00\rPHSR:01\rPINIT:01\rPENA:01D\rTSTART:\rBX:180F\rTX:1005\r" \
              "BX:0801\rTSTOP:\rVSEL:1\rSFLIST:03\rGET:Param.Tracking.*\rSET:Param.Tracking.Track Frequency=1\r" \
              "PVWR:0100004E4449000000000000000000000000000000000000000000000000000000000000000000000000" \
              "000000000000000000000000000000000000000000000000000000\rPHRQ:*********1****\rPHINF:010025\r" \
              "PDIS:01\rPHF:01\rIRATE:1\rBEEP:1\rRESET\r"
    for system in range(4):
        corpus.add("session-%d" % system, bytes([system]) + session.encode("latin-1"))
        corpus.add("vectors-%d" % system, bytes([system]) + "".join(commands).encode("latin-1"))

    # Capture reader and replay: each vector's exchange as a capture.
    corpus = Corpus("fuzz_capture")
    for c in bx + tx + texts:
        reply = bytes.fromhex(c["reply_hex"]) if "reply_hex" in c else c["reply_text"].encode("latin-1")
        text = "# ndi capture 1\n0.000000 F\n0.000010 W %s\n0.001000 R %s\n" % (
            c["command_bytes"].encode("latin-1").hex().upper(), reply.hex().upper())
        corpus.add(c["name"], text.encode())
    corpus.add("line-and-break", b"# ndi capture 1\n0.000000 L 9600,8,N,1,0\n0.000100 B\n0.300000 R 524553455442450D\n"
                                 b"0.300100 T\n0.400000 C\n")

    # Tool definition files.
    corpus = Corpus("fuzz_rom_file")
    for name in sorted(os.listdir(ROMS)):
        if name.endswith(".rom"):
            with open(os.path.join(ROMS, name), "rb") as f:
                corpus.add(name, f.read())
    shutil.copyfile(os.path.join(ROOT, "plugin", "tools", "dummy_tool.rom"),
                    os.path.join(CORPUS, "fuzz_rom_file", "seed-dummy_tool.rom"))

    # Workspaces: what the runner saves for each system, a legacy one, and one with every feature.
    corpus = Corpus("fuzz_workspace")
    samples = os.path.join(ROOT, "tests", "data", "workspaces")
    for name in sorted(os.listdir(samples)):
        with open(os.path.join(samples, name), "rb") as f:
            corpus.add(name, f.read())

    # Requests to the runner's OpenIGTLink server, alone and one after another.
    corpus = Corpus("fuzz_igtl_requests")
    start = struct.pack(">i32s", 50, b"Tracker")
    requests = {
        "get-tdata": igtl_message("GET_TDATA", ""),
        "start-tdata": igtl_message("STT_TDATA", "", start),
        "start-tdata-v2": igtl_message("STT_TDATA", "", start, version=2),
        "stop-tdata": igtl_message("STP_TDATA", ""),
        "get-transform": igtl_message("GET_TRANS", "ndi-polaris-8700339"),
        "get-status": igtl_message("GET_STATUS", "Tracker"),
        "get-points": igtl_message("GET_POINT", "StrayMarkers"),
        "other-with-body": igtl_message("STRING", "x", b"\x00\x03\x00\x05hello"),
        "bad-crc": igtl_message("GET_TDATA", "", b"\x01")[:50] + b"\x00" * 8 + b"\x01",
    }
    for name, message in requests.items():
        corpus.add(name, message)
    corpus.add("session", b"".join(requests.values()))

    # The runner's options, one argument per line.
    corpus = Corpus("fuzz_track_options")
    lines = [
        ["--algorithm", "NDITracking.PolarisVicraTrackingStream", "--device", "/dev/ttyUSB0",
         "--serial-ports", "/dev/ttyUSB0,/dev/ttyUSB1", "--rom", "my_tool.rom"],
        ["-a", "NDITracking.PolarisVegaTrackingStream", "--device", "192.0.2.10", "--ip-port", "8765", "--rom",
         "tool.rom", "--text-mode", "--format", "json", "-o", "poses.json"],
        ["--algorithm", "NDITracking.AuroraTrackingStream", "--rom", "sensor.rom:2", "--rate", "5", "--range", "1"],
        ["--simulate", "aurora", "--duration", "2.5", "--frames", "100", "--log-level", "1", "--poll", "fixed"],
        ["--workspace", "ws.xml", "--save-workspace", "out.xml", "--gui", "--plugin", "lib.so", "--stats", "1"],
        ["--list"],
        ["--help"],
        ["--format", "csv", "--output", "x.csv", "--simulate", "vicra", "--poll", "locked"],
    ]
    for i, args in enumerate(lines):
        corpus.add("args-%d" % i, "\n".join(args).encode())


if __name__ == "__main__":
    main()
