#!/usr/bin/env python3
"""Writes the BIP-39 English word list, read from the standard's own list file,
as the native table (mode "native") or as the page's module (mode "js")."""
import sys


def read_words(path):
    with open(path, encoding="utf-8") as f:
        words = [line.strip() for line in f if line.strip()]
    if len(words) != 2048 or words != sorted(words) or len(set(words)) != 2048:
        sys.exit(f"{path}: not the 2048 sorted words of a BIP-39 list")
    if not all(w.isascii() and w.isalpha() and w.islower() for w in words):
        sys.exit(f"{path}: the English list holds lower-case ASCII words only")
    return words


def native(words):
    out = ["// Generated from the BIP-39 English word list; do not edit.",
           "inline constexpr std::array<std::string_view, 2048> kEnglishWords = {"]
    for i in range(0, 2048, 8):
        out.append("    " + " ".join(f'"{w}",' for w in words[i:i + 8]))
    out.append("};")
    return "\n".join(out) + "\n"


def js(words):
    out = ["// Generated from the BIP-39 English word list by",
           "// src/account/gen_bip39_wordlist.py; do not edit.",
           "export const BIP39_EN = new Set([".rstrip()]
    for i in range(0, 2048, 8):
        out.append("  " + " ".join(f'"{w}",' for w in words[i:i + 8]))
    out.append("]);")
    return "\n".join(out) + "\n"


def main():
    if len(sys.argv) != 4 or sys.argv[1] not in ("native", "js"):
        sys.exit("usage: gen_bip39_wordlist.py native|js <english.txt> <output>")
    words = read_words(sys.argv[2])
    text = native(words) if sys.argv[1] == "native" else js(words)
    with open(sys.argv[3], "w", encoding="utf-8", newline="\n") as f:
        f.write(text)


if __name__ == "__main__":
    main()
