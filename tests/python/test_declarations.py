"""The package's declarations against the module-definition file (names,
ordinals, argument bytes) and the C header (the kind of every parameter and
result), and every one of them found in the loaded library."""
import os
import re

import pytest

import zelmor
from conftest import SOURCE_DIR
from zelmor import _library

C_KINDS = {"int32_t": "int32", "float": "float32", "double": "float64", "uint8_t": "uint8"}


def def_file():
    """{name: (ordinal, argument bytes)} of library/Zelmor_Dll.def."""
    text = open(os.path.join(SOURCE_DIR, "library", "Zelmor_Dll.def")).read()
    rows = re.findall(r"^\s*(\w+)\s*=\s*(\w+)@(\d+)\s+@(\d+)\s*$", text, re.M)
    assert all(name == symbol for name, symbol, _, _ in rows)
    return {name: (int(ordinal), int(size)) for name, _, size, ordinal in rows}


def header():
    """{name: (result kind, parameter kinds)} of library/zelmor.h."""
    text = re.sub(r"//[^\n]*", "", open(os.path.join(SOURCE_DIR, "library", "zelmor.h")).read())
    found = {}
    for result, names, params in re.findall(r"ZELMOR_EXPORT\((\w+)\)\s*([^;]*?)\(([^)]*)\)\s*;", text):
        kinds = []
        for p in params.split(","):
            p = p.replace("const ", "").strip()
            if p in ("", "void"):
                continue
            ctype = p.split()[0].rstrip("*")
            kinds.append(C_KINDS[ctype] + ("*" if "*" in p else ""))
        for name in re.findall(r"\w+", names):
            found[name] = (C_KINDS[result], tuple(kinds))
    return found


def test_the_declarations_cover_exactly_the_definition_file_with_its_ordinals_and_bytes():
    table = def_file()
    assert len(table) == 15
    assert set(_library.DECLARATIONS) == set(table)
    for name, (ordinal, size) in table.items():
        assert (_library.DECLARATIONS[name][0], _library.argument_bytes(name)) == (ordinal, size), name


def test_every_parameter_has_the_kind_the_header_declares():
    declared = header()
    assert set(declared) == set(_library.DECLARATIONS)
    for name, (_, result, params) in _library.DECLARATIONS.items():
        assert (result, params) == declared[name], name


@pytest.mark.parametrize("name", sorted(_library.DECLARATIONS))
def test_every_export_is_found_in_the_loaded_library(name):
    fn = getattr(zelmor.library, name)
    assert len(fn.argtypes) == len(_library.DECLARATIONS[name][2])


def test_the_library_answers_and_is_the_one_named_by_the_environment():
    assert zelmor.dll_check(41) == 42 and zelmor.dll_check(2**31 - 1) == -2**31
    if os.environ.get("ZELMOR_LIBRARY"):
        assert zelmor.library.zelmor_path == os.environ["ZELMOR_LIBRARY"]


def test_shared_refusals_are_the_host_contracts_codes():
    # The library's own refusal codes live in library/host_contract.h, in the
    # status namespace that sits outside every export's namespace; the package
    # explains each of them and no other.
    text = open(os.path.join(SOURCE_DIR, "library", "host_contract.h")).read()
    shared = set()
    for block in re.findall(r"inline namespace status \{(.*?)\}", text, re.S):
        shared |= {int(v) for v in re.findall(r"constexpr int32_t k\w+ = (\d+);", block)}
    shared.discard(0)
    assert shared and set(zelmor._checks.SHARED_REFUSALS) == shared
