#!/usr/bin/env python3
"""The independent stream receiver shares nothing with the codec: its files
include only the standard library, each other, the stream's shared choices
and the test framework, and its own program links without the codec library.
Usage: check_independent.py REPO [BUILD]"""
import os
import re
import sys

INCLUDE = re.compile(r'^\s*#\s*include\s*([<"])([^>"]+)[>"]')
ALLOWED_PREFIXES = ('stream_receiver/', 'stream_choices/')
# The RDS group layer of the test support, written apart from the encoder too.
ALLOWED_FILES = ('support/rds_group_decoder.h',)


def main():
    repo = sys.argv[1]
    build = sys.argv[2] if len(sys.argv) > 2 else None
    folder = os.path.join(repo, 'tests', 'stream_receiver')
    errors = []
    for name in sorted(os.listdir(folder)):
        path = os.path.join(folder, name)
        if name.endswith(('.h', '.cpp')):
            with open(path, encoding='utf-8') as f:
                for number, line in enumerate(f, 1):
                    m = INCLUDE.match(line)
                    if not m:
                        continue
                    kind, target = m.groups()
                    if kind == '<':
                        if '/' in target and not target.startswith('gtest/'):
                            errors.append(f'{name}:{number}: <{target}> is not a standard header')
                        continue
                    if not target.startswith(ALLOWED_PREFIXES) and target not in ALLOWED_FILES:
                        errors.append(f'{name}:{number}: "{target}" is outside the receiver and the shared choices')
        if name == 'CMakeLists.txt':
            with open(path, encoding='utf-8') as f:
                text = f.read()
            if re.search(r'kv_codec|src/codec', text):
                errors.append('CMakeLists.txt: names the codec library or its sources')
    if build:
        # The receiver's own program: its link step in the build (Ninja).
        ninja = os.path.join(build, 'build.ninja')
        block = None
        if os.path.exists(ninja):
            with open(ninja, encoding='utf-8') as f:
                lines = f.read().split('\n')
            for i, line in enumerate(lines):
                if line.startswith('build ') and re.match(r'build \S*stream_receiver_tool(\.exe)?:', line):
                    block = [line]
                    for more in lines[i + 1:]:
                        if not more.startswith(' '):
                            break
                        block.append(more)
                    break
        if block is None:
            errors.append(f'{ninja}: no link step of stream_receiver_tool')
        elif 'kv_codec' in '\n'.join(block) or 'src/codec' in '\n'.join(block):
            errors.append('stream_receiver_tool links the codec')
    for e in errors:
        print(e)
    print(f'stream receiver: {len(errors)} finding(s)')
    return 1 if errors else 0


if __name__ == '__main__':
    sys.exit(main())
