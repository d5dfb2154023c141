#!/usr/bin/env python3
"""Writes the ISO 639-3 language table as C++ from the iso-codes package's JSON file.

usage: generate_iso_languages.py ISO_639-3.JSON OUTPUT.CPP
"""
import json
import re
import sys


def english_name(name):
    # "Modern Greek (1453-)" -> "Modern Greek": the qualifier is not part of the name
    # catalogues write.
    return re.sub(r"\s*\([^)]*\)", "", name).strip()


def literal(text):
    return '"' + text.replace("\\", "\\\\").replace('"', '\\"') + '"'


def main():
    source, target = sys.argv[1], sys.argv[2]
    with open(source, encoding="utf-8") as f:
        entries = json.load(f)["639-3"]
    entries.sort(key=lambda e: e["alpha_3"])
    lines = [
        "// Generated from " + source.split("/")[-1] + " by generate_iso_languages.py; do not edit.",
        '#include "metadata/utils/language_names.hpp"',
        "",
        "namespace folioark::metadata::utils {",
        "",
        "namespace {",
        "constexpr IsoLanguage table[] = {",
    ]
    for e in entries:
        lines.append("    {%s, %s, %s}," % (literal(e["alpha_3"]), literal(e.get("alpha_2", "")), literal(english_name(e["name"]))))
    lines += [
        "};",
        "}  // namespace",
        "",
        "std::span<const IsoLanguage> iso_languages() { return table; }",
        "",
        "}  // namespace folioark::metadata::utils",
        "",
    ]
    with open(target, "w", encoding="utf-8") as f:
        f.write("\n".join(lines))


if __name__ == "__main__":
    main()
