#!/usr/bin/env python3
"""Every GnuTLS function whose declared result is a signed integer must be called through
TLS_CALL, so that its status passes the layer's one check. Reads the installed GnuTLS
headers for the declarations and the layer's sources for the calls; lists every direct
call and fails when there is one."""
import pathlib
import re
import sys

SIGNED = {"int", "ssize_t", "time_t", "long", "long int", "int64_t", "signed"}


def strip_comments(text):
    text = re.sub(r"/\*.*?\*/", " ", text, flags=re.S)
    return re.sub(r"//[^\n]*", " ", text)


def signed_functions(include_dir):
    names = set()
    declaration = re.compile(r"(?:^|[;}])\s*((?:extern\s+)?(?:const\s+)?[A-Za-z_][\w\s\*]*?)\b(gnutls_\w+)\s*\(", re.M)
    for header in pathlib.Path(include_dir).glob("*.h"):
        text = strip_comments(header.read_text(errors="replace"))
        text = re.sub(r"^\s*#.*$", ";", text, flags=re.M)
        for match in declaration.finditer(text):
            result = " ".join(match.group(1).replace("extern", " ").split())
            if "*" not in result and result in SIGNED:
                names.add(match.group(2))
    return names


def main():
    include_dir, sources = sys.argv[1], sys.argv[2:]
    functions = signed_functions(include_dir)
    if len(functions) < 100:
        print(f"only {len(functions)} signed-integer functions found in {include_dir}")
        return 1
    call = re.compile(r"\b(gnutls_\w+)\s*\(")
    direct = []
    checked = 0
    for source in sources:
        text = strip_comments(pathlib.Path(source).read_text())
        text = re.sub(r'"(?:\\.|[^"\\])*"', '""', text)
        for number, line in enumerate(text.splitlines(), 1):
            for match in call.finditer(line):
                if match.group(1) in functions:
                    direct.append(f"{source}:{number}: {match.group(1)} is called without TLS_CALL")
            checked += len(re.findall(r"TLS_CALL\(\s*gnutls_\w+", line))
    for problem in direct:
        print(problem)
    print(f"{checked} checked calls, {len(direct)} direct calls")
    return 1 if direct or checked == 0 else 0


if __name__ == "__main__":
    sys.exit(main())
