"""The native calls are declared once: the cffi types that the methods call
them with agree with the C prototypes (whose signatures the module hands
over), and the shared structure and constants with the native ones."""

import _cffi_backend as cffi

from qel_g2p_rs import G2P

NS = G2P.phonemize.__globals__
# The namespace name of each entry point.
CALLERS = {"phonemize": "_phonemize_text", "free_text": "_free_text",
           "pool_start": "_pool_start", "batch_add": "_batch_add",
           "batch_ready": "_batch_ready", "batch_take": "_batch_take",
           "batch_cancel": "_batch_cancel"}
# How cffi spells the C types of the signatures.
C_NAMES = {b"void": "void", b"int": "int", b"uint64_t": "uint64_t", b"char*": "char *",
           b"QelText*": "struct QelText *"}


def test_every_entry_point_is_called_with_its_prototype():
    assert sorted(NS["_entry_points"]) == sorted(CALLERS)
    for name, (address, signature) in NS["_entry_points"].items():
        function = NS[CALLERS[name]]
        assert int(cffi.cast(cffi.new_primitive_type("uintptr_t"), function)) == address
        ctype = cffi.typeof(function)
        result, _, arguments = signature[:-1].partition(b"(")
        assert ctype.result.cname == C_NAMES[result], name
        assert [a.cname for a in ctype.args] == [C_NAMES[a] for a in arguments.split(b",") if a], name


def test_the_text_structure_and_constants_match_the_native_ones():
    constants = NS["_constants"]
    text = NS["_QelText"]
    assert cffi.sizeof(text) == constants["TEXT_SIZE"]
    assert [(f[0], f[1].offset) for f in text.fields] == [
        ("data", constants["TEXT_DATA_OFFSET"]), ("size", constants["TEXT_SIZE_OFFSET"])]
    assert (NS["_OK"], NS["_FAULT"], NS["_NO_MEMORY"], NS["_REFUSED"]) == (
        constants["OK"], constants["FAULT"], constants["NO_MEMORY"], constants["REFUSED"])
    assert NS["SEPARATOR"] == bytes((constants["SEPARATOR"],))
    assert NS["_BLOCK_HEADER"] == constants["BLOCK_HEADER"]
