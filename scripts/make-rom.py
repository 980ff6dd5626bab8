#!/usr/bin/env python3
"""Write sample NDI tool definition (.rom) images for tests and for trying the runner.

The images follow the layout of our built-in dummy tool definition
(plugin/tools/dummy_tool.rom), so they look like the real thing to anything that reads
them the way the plugin and the simulator do:

  offset   size  content
       0      4  magic "NDI" and a zero byte
       4      2  16-bit little-endian sum of every byte from offset 8 to the end
       8     32  header words (kept as in the dummy tool)
      28      4  marker count, 32-bit little-endian (also the byte at 32)
      72  12*20  marker positions: x, y, z as 32-bit little-endian floats (mm)
     312  12*20  marker normals, same encoding
     553..  ...  constant fields of the dummy tool (firing, face, manufacturer "NDI" at 580)
     592     20  part number: text, padded with zero bytes
     612..  ...  constant fields of the dummy tool

Only the magic, the marker block and the part number matter to the plugin: it uploads
the first 1024 bytes and reads the part number at offset 592. Nothing here is copied
from a vendor file; the layout is that of the dummy tool, the contents are made up.

Examples:
  make-rom.py --part-number 8700339 --markers "0,0,0;50,0,0;0,80,0;-40,45,0" -o tool.rom
  make-rom.py --part-text "" -o no_part_number.rom          # empty part-number field
  make-rom.py --part-text "12AB" -o letters.rom             # not a part number
  make-rom.py --part-number 8700339 --size 1100 -o long.rom # bytes after 1024 unused
"""

import argparse
import struct
import sys

IMAGE_SIZE = 752
MAX_MARKERS = 20
PART_NUMBER_OFFSET = 592
PART_NUMBER_SIZE = 20
POSITIONS_OFFSET = 72
NORMALS_OFFSET = 312
MARKER_COUNT_OFFSET = 28

# Fixed fields of the dummy tool definition, as (offset, bytes). The marker block and the
# part number are written separately.
FIXED_FIELDS = [
    (0, b"NDI\x00"),
    (8, bytes.fromhex("01000000010000020000000001248034 1E000000")),
    (36, bytes.fromhex("0000803E")),
    (69, bytes.fromhex("08")),
    (553, bytes.fromhex("0102")),
    (572, bytes.fromhex("1F1F1F1F09000000") + b"NDI"),
    (612, bytes.fromhex("09010101")),
    (633, bytes.fromhex("010101")),
    (653, bytes.fromhex("800029")),
    (660, bytes.fromhex("0000803F")),
]


def parse_triples(text):
    triples = []
    for item in filter(None, (part.strip() for part in text.split(";"))):
        values = [float(v) for v in item.split(",")]
        if len(values) != 3:
            raise ValueError(f"expected x,y,z, got {item!r}")
        triples.append(values)
    return triples


def build_image(part_text, markers, normals=None, size=IMAGE_SIZE):
    """Return the image bytes; part_text is written as ASCII at offset 592."""
    if not 1 <= len(markers) <= MAX_MARKERS:
        raise ValueError(f"between 1 and {MAX_MARKERS} markers")
    normals = normals or [[0.0, 0.0, 1.0]] * len(markers)
    if len(normals) != len(markers):
        raise ValueError("one normal per marker")
    encoded_part = part_text.encode("ascii")
    if len(encoded_part) > PART_NUMBER_SIZE:
        raise ValueError(f"part number longer than {PART_NUMBER_SIZE} characters")
    if size < NORMALS_OFFSET + 12 * MAX_MARKERS + 100 + PART_NUMBER_SIZE:
        raise ValueError("image too small for the layout")

    image = bytearray(size)
    for offset, data in FIXED_FIELDS:
        image[offset : offset + len(data)] = data
    image[MARKER_COUNT_OFFSET : MARKER_COUNT_OFFSET + 4] = struct.pack("<I", len(markers))
    image[32] = len(markers)
    for i, (position, normal) in enumerate(zip(markers, normals)):
        struct.pack_into("<3f", image, POSITIONS_OFFSET + 12 * i, *position)
        struct.pack_into("<3f", image, NORMALS_OFFSET + 12 * i, *normal)
    image[PART_NUMBER_OFFSET : PART_NUMBER_OFFSET + len(encoded_part)] = encoded_part
    struct.pack_into("<H", image, 4, sum(image[8:]) & 0xFFFF)
    return bytes(image)


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    group = parser.add_mutually_exclusive_group(required=True)
    group.add_argument("--part-number", type=int, help="decimal part number written at offset 592")
    group.add_argument("--part-text", help="raw text written at offset 592 (may be empty or not digits)")
    parser.add_argument("--markers", default="0,0,0;50,0,0;0,80,0;-40,45,0",
                        help="marker positions in mm, 'x,y,z;x,y,z;...' (default: four markers)")
    parser.add_argument("--normals", help="marker normals, same form (default: 0,0,1 each)")
    parser.add_argument("--size", type=int, default=IMAGE_SIZE, help=f"file size in bytes (default {IMAGE_SIZE})")
    parser.add_argument("-o", "--output", required=True, help="file to write")
    args = parser.parse_args(argv)

    part_text = args.part_text if args.part_text is not None else str(args.part_number)
    normals = parse_triples(args.normals) if args.normals else None
    image = build_image(part_text, parse_triples(args.markers), normals, args.size)
    with open(args.output, "wb") as out:
        out.write(image)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
