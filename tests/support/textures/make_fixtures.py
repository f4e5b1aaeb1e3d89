#!/usr/bin/env python3
"""Writes the texture fixtures of the asset tests: a 2 x 2 PNG of known pixels and a glTF quad
whose two materials use it and textured.jpg (made by make_jpeg.c) with known samplers, alpha
modes, factors and vertex colours. Run from this directory."""
import base64
import json
import struct
import zlib


def png(width, height, rows):
    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body))

    raw = b"".join(b"\x00" + bytes(row) for row in rows)
    header = struct.pack(">IIBBBBB", width, height, 8, 6, 0, 0, 0)  # 8-bit RGBA
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(raw))
            + chunk(b"IEND", b""))


# Rows from the top: red, green / blue, white with alpha 0.
open("quad.png", "wb").write(png(2, 2, [[255, 0, 0, 255, 0, 255, 0, 255],
                                        [0, 0, 255, 255, 255, 255, 255, 0]]))

positions = [0, 0, 0, 1, 0, 0, 1, 1, 0, 0, 1, 0]
uvs = [0.25, 0.75, 0.75, 0.75, 0.75, 0.25, 0.25, 0.25]
colors = [1, 0, 0, 1, 0, 1, 0, 1, 0, 0, 1, 1, 1, 1, 1, 0.5]
indices = [0, 1, 2, 0, 2, 3]
blob = (struct.pack("<12f", *positions) + struct.pack("<8f", *uvs) + struct.pack("<16f", *colors)
        + struct.pack("<6H", *indices) + b"\x00\x00")
views = [(0, 48), (48, 32), (80, 64), (144, 12)]
document = {
    "asset": {"version": "2.0"},
    "scene": 0,
    "scenes": [{"nodes": [0, 1]}],
    "nodes": [{"name": "Masked", "mesh": 0}, {"name": "Glowing", "mesh": 1}],
    "meshes": [
        {"name": "Masked", "primitives": [{"attributes": {"POSITION": 0, "TEXCOORD_0": 1,
                                                          "COLOR_0": 2},
                                           "indices": 3, "material": 0}]},
        {"name": "Glowing", "primitives": [{"attributes": {"POSITION": 0, "TEXCOORD_0": 1},
                                            "indices": 3, "material": 1}]},
    ],
    "materials": [
        {"name": "Masked", "doubleSided": True, "alphaMode": "MASK", "alphaCutoff": 0.25,
         "pbrMetallicRoughness": {"baseColorFactor": [0.5, 0.25, 1, 1],
                                  "baseColorTexture": {"index": 0},
                                  "metallicFactor": 0.125, "roughnessFactor": 0.75}},
        {"name": "Glowing", "alphaMode": "BLEND", "emissiveFactor": [1, 0.5, 0],
         "emissiveTexture": {"index": 1},
         "pbrMetallicRoughness": {"baseColorFactor": [1, 1, 1, 0.5]}},
    ],
    "textures": [{"source": 0, "sampler": 0}, {"source": 1}],
    "images": [{"uri": "quad.png"}, {"uri": "textured.jpg"}],
    "samplers": [{"magFilter": 9728, "minFilter": 9728, "wrapS": 33071, "wrapT": 33648}],
    "buffers": [{"byteLength": len(blob),
                 "uri": "data:application/octet-stream;base64," + base64.b64encode(blob).decode()}],
    "bufferViews": [{"buffer": 0, "byteOffset": o, "byteLength": n} for o, n in views],
    "accessors": [
        {"bufferView": 0, "componentType": 5126, "count": 4, "type": "VEC3",
         "min": [0, 0, 0], "max": [1, 1, 0]},
        {"bufferView": 1, "componentType": 5126, "count": 4, "type": "VEC2"},
        {"bufferView": 2, "componentType": 5126, "count": 4, "type": "VEC4"},
        {"bufferView": 3, "componentType": 5123, "count": 6, "type": "SCALAR"},
    ],
}
open("textured.gltf", "w").write(json.dumps(document, indent=1) + "\n")
