"""Prints the text of every QR code that zbar finds in a binary PGM image."""
import sys

import zbar


def read_pgm(path):
    with open(path, "rb") as f:
        data = f.read()
    # Four header fields, then exactly one white-space byte before the pixels.
    fields, pos = [], 0
    while len(fields) < 4:
        while data[pos : pos + 1].isspace():
            pos += 1
        end = pos
        while not data[end : end + 1].isspace():
            end += 1
        fields.append(data[pos:end])
        pos = end
    if fields[0] != b"P5" or fields[3] != b"255":
        sys.exit("not an 8-bit binary PGM: " + path)
    width, height = int(fields[1]), int(fields[2])
    pixels = data[pos + 1 :]
    if len(pixels) != width * height:
        sys.exit("short PGM: " + path)
    return width, height, pixels


def main():
    width, height, pixels = read_pgm(sys.argv[1])
    image = zbar.Image(width, height, "Y800", pixels)
    scanner = zbar.ImageScanner()
    scanner.scan(image)
    for symbol in image.symbols:
        if str(symbol.type) == "QRCODE":
            sys.stdout.write(symbol.data + "\n")


main()
