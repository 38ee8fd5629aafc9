#!/usr/bin/env python3
"""Tests of tools/check_layering: small trees with known includes and links,
then the repository itself. Exit status 0 when every case holds."""
import os
import subprocess
import shutil
import sys
import tempfile

CHECKER = os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', '..', 'tools', 'check_layering')
REPO = os.path.join(os.path.dirname(CHECKER), '..')

LAYERS = """# lowest first
runtime
dsp/core
modules/mpx modules/stereo
chain
engine
model
model never chain engine
"""


# Every tree of a run goes under one folder, removed when the run ends.
TREES = None


def make_tree(files):
    root = tempfile.mkdtemp(prefix='tree_', dir=TREES)
    os.makedirs(os.path.join(root, 'tools'))
    with open(os.path.join(root, 'tools', 'layers.txt'), 'w') as f:
        f.write(LAYERS)
    for path, text in files.items():
        full = os.path.join(root, path)
        os.makedirs(os.path.dirname(full), exist_ok=True)
        with open(full, 'w') as f:
            f.write(text)
    return root


def run(root):
    p = subprocess.run([sys.executable, CHECKER, root], capture_output=True, text=True)
    return p.returncode, p.stdout


GOOD = {
    'src/runtime/a.h': '#pragma once\n',
    'src/dsp/core/b.h': '#include "runtime/a.h"\n#include <vector>\n',
    'src/chain/c.cpp': '#include "chain/c.h"\n#include "dsp/core/b.h"\n#include "modules/mpx/m.h"\n',
    'src/chain/c.h': '#include "local.h"\n',
    'src/modules/mpx/m.h': '#include "dsp/core/b.h"\n',
    'src/modules/mpx/sub/deep.h': '#include "modules/mpx/m.h"\n',
    'tests/chain/c_test.cpp': '#include "chain/c.h"\n#include "support/test_support.h"\n',
    'tests/support/test_support.h': '#include "engine/anything.h"\n',
    'tools/driver.cpp': '#include "engine/e.h"\n',
    'src/modules/stereo/s.h': '#pragma once\n',
    'tests/engine/e_test.cpp': '#include "engine/e.h"\n',
    'src/model/m.cpp': '#include "model/m.h"\n#include "dsp/core/b.h"\n',
    # The libraries: a group of the lowest ones, and a comment that names a
    # library above (not a link).
    'src/CMakeLists.txt': ('kv_folder_library(kv_runtime runtime)\n'
                           'kv_folder_library(kv_core dsp/core DEPS kv_runtime)\n'
                           'add_library(kv_dsp INTERFACE)\n'
                           'target_link_libraries(kv_dsp INTERFACE kv_core kv_runtime)\n'
                           'kv_folder_library(kv_mpx modules/mpx DEPS kv_dsp)\n'
                           'kv_folder_library(kv_stereo modules/stereo DEPS kv_dsp)\n'
                           'kv_folder_library(kv_chain chain DEPS kv_mpx kv_stereo Threads::Threads)  # kv_engine\n'
                           'kv_folder_library(kv_engine engine DEPS kv_chain)\n'),
    'src/model/CMakeLists.txt': 'kv_library(kv_model m.cpp)\ntarget_link_libraries(kv_model PUBLIC kv_dsp)\n',
    # A test program of two folders of one line links both.
    'tests/modules/CMakeLists.txt': 'kv_test(modules_test SOURCES mpx/a_test.cpp stereo/b_test.cpp\n'
                                    '        LIBS kv_mpx kv_stereo GTest::gtest)\n',
    'tests/modules/mpx/a_test.cpp': '#include "modules/mpx/m.h"\n',
    'tests/modules/stereo/b_test.cpp': '#include "modules/stereo/s.h"\n',
}

# (name, extra files, text expected in the report)
BAD_CASES = [
    ('include from a higher folder', {'src/dsp/core/wrong.cpp': '// fine\n#include "engine/parset.h"\n'},
     'src/dsp/core/wrong.cpp:2: dsp/core includes "engine/parset.h" from engine, a folder above its own'),
    ('include from a folder beside it', {'src/modules/mpx/x.h': '#include "modules/stereo/y.h"\n'},
     'modules/mpx includes "modules/stereo/y.h" from modules/stereo, a folder beside its own'),
    ('subfolder inherits its parent\'s layer', {'src/modules/mpx/sub/z.h': '#include "chain/c.h"\n'},
     'src/modules/mpx/sub/z.h:1: modules/mpx includes "chain/c.h" from chain'),
    ('test includes above its folder', {'tests/dsp/core/t.cpp': '#include "chain/c.h"\n'},
     'tests/dsp/core/t.cpp:1: dsp/core includes "chain/c.h"'),
    ('source folder missing from the layer list', {'src/web/w.cpp': '#include "runtime/a.h"\n'},
     'src/web/w.cpp: folder "web" is not in tools/layers.txt'),
    ('include of an unlisted folder', {'src/chain/u.cpp': '#include "nowhere/u.h"\n'},
     'src/chain/u.cpp:1: "nowhere/u.h" is in no listed folder'),
    ('include with spaces after the hash', {'src/runtime/s.h': '#  include "chain/c.h"\n'},
     'src/runtime/s.h:1: runtime includes "chain/c.h"'),
    ('include from a folder it never reaches', {'src/model/w.cpp': '#include "engine/e.h"\n'},
     'src/model/w.cpp:1: model includes "engine/e.h" from engine, which model never reaches'),
    ('link to a library above', {'src/modules/mpx/CMakeLists.txt': '\ntarget_link_libraries(kv_mpx PRIVATE kv_chain)\n'},
     'src/modules/mpx/CMakeLists.txt:2: kv_mpx (modules/mpx) links kv_chain from chain, a folder above its own'),
    ('link to a library beside', {'src/modules/stereo/CMakeLists.txt': 'target_link_libraries(kv_stereo PUBLIC kv_mpx)\n'},
     'kv_stereo (modules/stereo) links kv_mpx from modules/mpx, a folder beside its own'),
    ('test program links above its folder', {'tests/chain/CMakeLists.txt': 'kv_test(chain_test SOURCES c_test.cpp\n'
                                                                          '        LIBS kv_chain kv_engine)\n',
                                             'tests/chain/c_test.cpp': '#include "chain/c.h"\n'},
     'tests/chain/CMakeLists.txt:1: chain_test (chain) links kv_engine from engine, a folder above its own'),
    ('link that brings in a folder it never reaches',
     {'src/model/CMakeLists.txt': 'kv_library(kv_model m.cpp)\ntarget_link_libraries(kv_model PUBLIC kv_engine)\n'},
     'src/model/CMakeLists.txt:2: kv_model (model) links kv_engine, which brings in chain, engine: '
     'model never reaches them'),
]
# (name, layer list, text expected in the report): checks of the list itself.
LIST_CASES = [
    ('listed folder that does not exist', LAYERS + 'modules/gone\n',
     'tools/layers.txt: folder "modules/gone" is in neither src/ nor tests/'),
]


def main():
    failures = []
    status, out = run(make_tree(GOOD))
    if status != 0:
        failures.append(f'good tree rejected:\n{out}')
    for name, extra, expected in BAD_CASES:
        status, out = run(make_tree({**GOOD, **extra}))
        if status != 1 or expected not in out:
            failures.append(f'{name}: status {status}, expected "{expected}" in:\n{out}')
    for name, layers, expected in LIST_CASES:
        root = make_tree(GOOD)
        with open(os.path.join(root, 'tools', 'layers.txt'), 'w') as f:
            f.write(layers)
        status, out = run(root)
        if status != 1 or expected not in out:
            failures.append(f'{name}: status {status}, expected "{expected}" in:\n{out}')
    status, out = run(os.path.abspath(REPO))
    if status != 0:
        failures.append(f'the repository breaks its layering:\n{out}')
    for f in failures:
        print('FAIL', f)
    total = len(BAD_CASES) + len(LIST_CASES) + 2
    print(f'{total - len(failures)} of {total} cases hold')
    return 1 if failures else 0


if __name__ == '__main__':
    TREES = tempfile.mkdtemp(prefix='layering_')
    try:
        status = main()
    finally:
        shutil.rmtree(TREES, ignore_errors=True)
    sys.exit(status)
