# The methods of class G2P, written at interpreter level. The module compiles
# this file when it is imported and runs it with the names below the first
# rule already bound (g2p_methods.cc); it installs phonemize and
# phonemize_batch on G2P.
#
# Why interpreter level: under PyPy, a str that holds a character above
# U+00FF gets a C-level buffer of two bytes a character when it enters native
# code, or is made there, and that buffer is never freed. Vietnamese text and
# phoneme strings nearly always hold such characters, so a long-running
# process would grow without bound. Text therefore crosses as UTF-8 bytes:
# encoded and decoded here, where nothing is kept, and the native entry
# points take and return bytes only. It is also the cheaper crossing.
#
# What a caller can observe is as it was when the methods were native: the
# TypeError texts (PyPy's own for a foreign self, the binding's, the
# conversion's with the parameter prefix) and the order in which they are
# checked; exceptions raised while an argument is read pass through unchanged
# unless their type is exactly TypeError. What the calls through cffi change
# on purpose (the interpreter lock, a batch in chunks) the README lists under
# "Conversions through cffi".

# ---------------------------------------------------------------------------
# Given by the module (g2p_methods.cc):
#   G2P                      the class
#   _engine_field            read-only descriptor of the handle of the
#                            object's engine (0 if made without
#                            G2P(dict_path)); not on the class, so nothing
#                            can replace it
#   _native_type_field       read-only descriptor of the type in the object's
#                            native record: not G2P for an object of another
#                            class whose __class__ was set to G2P
#   _entry_points            {name: (address, signature)} of the native entry
#                            points (entry_points.h), typed below from their
#                            signatures
#   _constants               {name: value}: the entry points' statuses and
#                            framing (entry_points.h)
#   _type_name(obj)          UTF-8 of the __qualname__ of obj's type, or of
#                            "<failed to extract type name>"
#   _is_sequence(obj)        the C API's sequence test
#   _refuse_self(obj)        raises the TypeError for an object that G2P's
#                            constructor did not make
#   _run_batch(g2p, body)    body(handle) between the opening and the closing
#                            of a native batch on g2p's engine
#   _raise_panic(message)    raises PanicException with the UTF-8 message
# ---------------------------------------------------------------------------

# The entry points are called through cffi, which ships with PyPy: a call
# that passes bytes and gets a text back costs tens of nanoseconds and
# copies nothing into emulated objects, where a call through the C API costs
# about a microsecond. cffi releases the interpreter lock around every call,
# so other Python threads run while a text converts. The types are built
# with the backend's own calls, from the signatures that the module hands
# over: parsing declarations (ffi.cdef) would cost a good part of a second
# at every import.
import _cffi_backend as _cffi

_void = _cffi.new_void_type()
_char_p = _cffi.new_pointer_type(_cffi.new_primitive_type("char"))
_uint64_t = _cffi.new_primitive_type("uint64_t")
_QelText = _cffi.new_struct_type("struct QelText")
_cffi.complete_struct_or_union(_QelText, [("data", _char_p, -1), ("size", _uint64_t, -1)])
_QelText_p = _cffi.new_pointer_type(_QelText)
_int64_p = _cffi.new_pointer_type(_cffi.new_primitive_type("int64_t"))

# The names in which the module spells the types of the signatures.
_C_TYPES = {
    b"void": _void,
    b"int": _cffi.new_primitive_type("int"),
    b"uint64_t": _uint64_t,
    b"char*": _char_p,
    b"QelText*": _QelText_p,
}


def _function_type(signature):
    """The cffi function type of a signature "result(argument,...)"."""
    result, _, arguments = signature[:-1].partition(b"(")
    return _cffi.new_function_type(
        tuple(_C_TYPES[a] for a in arguments.split(b",") if a), _C_TYPES[result], False)


def _entry(name):
    address, signature = _entry_points[name]
    return _cffi.cast(_function_type(signature), address)


_phonemize_text = _entry("phonemize")
_free_text = _entry("free_text")
_pool_start = _entry("pool_start")
_batch_add = _entry("batch_add")
_batch_ready = _entry("batch_ready")
_batch_take = _entry("batch_take")
_batch_cancel = _entry("batch_cancel")

_OK = _constants["OK"]
_FAULT = _constants["FAULT"]
_NO_MEMORY = _constants["NO_MEMORY"]
_REFUSED = _constants["REFUSED"]
_BLOCK_HEADER = _constants["BLOCK_HEADER"]
# A byte that UTF-8 never holds, so it can frame the texts of a chunk.
SEPARATOR = bytes((_constants["SEPARATOR"],))

_new = _cffi.newp
_unpack = _cffi.unpack
_cast = _cffi.cast
_engine_of = _engine_field.__get__
_native_type_of = _native_type_field.__get__
del _engine_field, _native_type_field

# A batch goes to the pool in chunks of about this many bytes of text (or
# this many texts), each handed over as soon as it is read: big enough that
# handing one over costs little, small enough that the workers start early
# and that the caller, which turns each finished chunk into strings while the
# workers go on, never waits long for the next one (nor for Ctrl-C).
_CHUNK_BYTES = 1 << 14
_CHUNK_TEXTS = 512

# Unbound, so that a str subclass overriding encode changes nothing: the
# content is what counts, as when native code read the text.
_encode = str.encode

_MISSING = object()


def _cannot_convert(obj, target):
    return "'%s' object cannot be converted to '%s'" % (_type_name(obj).decode(), target)


def _bind(name, parameter, args, kwargs):
    """(self, argument) bound from a call of method `name`, or TypeError.

    The self test is PyPy's, with its texts, as the method descriptor of a
    native method made it before anything else; then the binding rules of
    every callable of G2P."""
    if not args:
        raise TypeError("descriptor '%s' of 'G2P' object needs an argument" % name)
    if not issubclass(type(args[0]), G2P):
        raise TypeError("descriptor '%s' requires a 'G2P' object but received a '%s'"
                        % (name, type(args[0]).__name__))
    full_name = "G2P.%s()" % name
    given = len(args) - 1
    if given > 1:
        raise TypeError("%s takes 1 positional arguments but %d %s given"
                        % (full_name, given, "was" if given == 1 else "were"))
    value = args[1] if given else _MISSING
    for keyword in kwargs:
        # Compared by content, as a str subclass's __eq__ does not decide.
        if str.__eq__(keyword, parameter) is not True:
            raise TypeError("%s got an unexpected keyword argument '%s'" % (full_name, keyword))
        if value is not _MISSING:
            raise TypeError("%s got multiple values for argument '%s'" % (full_name, parameter))
        value = kwargs[keyword]
    if value is _MISSING:
        raise TypeError("%s missing 1 required positional argument: '%s'" % (full_name, parameter))
    return args[0], value


def _with_prefix(error, parameter):
    """An error from reading argument `parameter`, as the caller sees it: one
    whose type is exactly TypeError is replaced by a TypeError that names the
    parameter and keeps the error's cause; any other passes unchanged."""
    if type(error) is not TypeError:
        return error
    try:
        text = str(error)
    except BaseException:  # as the native code did: any failure of str()
        text = "<exception str() failed>"
    replacement = TypeError("argument '%s': %s" % (parameter, text))
    if error.__cause__ is not None:
        replacement.__cause__ = error.__cause__
    return replacement


def _utf8(value):
    """The UTF-8 bytes of a str argument, or TypeError."""
    if type(value) is str or issubclass(type(value), str):
        return _encode(value)
    raise TypeError(_cannot_convert(value, "PyString"))


def _engine(obj):
    """The handle of the engine of a G2P object, or TypeError for one whose
    native record G2P's constructor did not make (object.__new__(G2P), or an
    object of another class given G2P as its __class__). Checked before any
    argument is read."""
    if _native_type_of(obj) is G2P:
        handle = _engine_of(obj)
        if handle:
            return handle
    _refuse_self(obj)


def _read_argument(parameter, read, value):
    """read(value), failing as reading an argument fails: the error gets the
    parameter prefix."""
    try:
        return read(value)
    except BaseException as e:
        error = e
    # Raised outside the handler, so that the error carries no context.
    raise _with_prefix(error, parameter)


def _failure(status, message):
    """Raises what a failed entry point reports: PanicException with the
    fault's text (UTF-8 bytes), or MemoryError."""
    if status == _FAULT:
        _raise_panic(message)
    if status == _NO_MEMORY:
        raise MemoryError
    raise SystemError("qel_g2p_rs: an entry point refused its arguments (status %d)" % status)


def _converted(engine, data):
    """The conversion of UTF-8 `data` on the calling thread, as a str. The
    entry point keeps the engine alive while it runs, whatever happens to
    the object meanwhile."""
    block = _phonemize_text(engine, data, len(data))
    if not block:
        raise MemoryError
    try:
        header = _cast(_int64_p, block)
        text = _unpack(block + _BLOCK_HEADER, header[1])
        status = header[0]
    finally:
        _free_text(block)
    if status:
        _failure(status, text)
    return text.decode()


def _texts_of(texts):
    """An iterator over `texts`, once it is known to be a sequence of texts
    rather than a str."""
    if issubclass(type(texts), str):
        # A lone str would otherwise be split into its characters.
        raise TypeError("Can't extract `str` to `Vec`")
    if type(texts) is not list and type(texts) is not tuple and not _is_sequence(texts):
        raise TypeError(_cannot_convert(texts, "Sequence"))
    try:
        len(texts)  # the reported size is only a hint; the iteration decides
    except Exception:
        pass
    return iter(texts)


class _Batch(object):
    """One phonemize_batch call: texts go to the pool in chunks as they are
    read, and each finished chunk is turned into strings while the pool
    converts the next ones.

    run() is the body of the call: native code opens the batch before it
    and closes it after, however it ends (_run_batch), so no worker runs for
    the batch once the call is over, and an exception raised here meanwhile
    (KeyboardInterrupt, MemoryError) stops the batch within a chunk's time.
    The native batch holds the engine, so the workers never outlive it.

    A fault ends the conversion at once, but the texts are still read to the
    end, so that an error in reading them is raised before the fault, as when
    all texts were read first."""

    def __init__(self, engine, texts):
        self.engine = engine    # for a batch of fewer than two texts
        self.texts = texts
        self.native = 0         # the native batch's handle, during run()
        self.out = _new(_QelText_p)
        self.started = 0        # chunks handed to the pool
        self.taken = 0          # chunks turned into strings
        self.failure = 0        # the status of the first failed call, if any
        self.message = None     # the fault's text, for PanicException
        self.results = []

    def run(self, native):
        self.native = native
        _convert_all(self, self.texts)

    def fail(self, status):
        self.failure = status
        if status == _FAULT:
            data = self.out.data
            try:
                self.message = _unpack(data, self.out.size)
            finally:
                _free_text(data)
        _batch_cancel(self.native)  # the rest of the work is dropped at once

    def add(self, joined, count):
        """Hands a chunk of `count` texts joined by SEPARATOR (two or more,
        or the last ones of a batch that has started) to the pool, then
        turns the chunks that are finished by now into strings."""
        if self.failure:
            return
        status = _batch_add(self.native, joined, len(joined), count, self.out)
        if status:
            self.fail(status)
            return
        self.started += 1
        while not self.failure and self.taken < self.started and _batch_ready(self.native):
            self.take()

    def take(self):
        """Turns the oldest chunk not yet taken into strings, waiting for
        it if the pool has not finished it."""
        status = _batch_take(self.native, self.out)
        if status:
            self.fail(status)
            return
        self.taken += 1
        joined = _unpack(self.out.data, self.out.size)
        self.results += [result.decode() for result in joined.split(SEPARATOR)]

    def finish(self, chunk):
        """Converts what is left once every text has been read."""
        if self.failure:
            return
        if self.started == 0 and len(chunk) < 2:
            # Fewer than two texts in all: converted on the calling thread,
            # though the batch still makes the pool.
            status = _pool_start(self.out)
            if status:
                self.fail(status)
            elif chunk:
                self.results.append(_converted(self.engine, chunk[0]))
        elif chunk:
            self.add(SEPARATOR.join(chunk), len(chunk))
        while self.taken < self.started and not self.failure:
            self.take()

    def result(self):
        """The list of results, once the native batch is closed."""
        if self.failure:
            _failure(self.failure, self.message)
        return self.results


def _utf8_item(text):
    """The UTF-8 bytes of an item of `texts` that is not exactly a str."""
    if issubclass(type(text), str):
        return _encode(text)
    raise TypeError(_cannot_convert(text, "PyString"))


def _convert_all(batch, texts):
    """Reads `texts` and converts them with `batch`; a reading error gets
    the parameter prefix (conversion errors are never exactly TypeError)."""
    try:
        items = _texts_of(texts)
        if type(texts) is list or type(texts) is tuple:
            # Read a slice at a time: one tight loop per chunk, which PyPy's
            # JIT compiles in the first batch, where an item at a time with
            # a test for the chunk's end takes it several batches. The slices
            # grow or shrink towards _CHUNK_BYTES.
            start = 0
            step = 8
            while True:
                chunk = [_encode(text) if type(text) is str else _utf8_item(text)
                         for text in texts[start:start + step]]
                start += len(chunk)
                if start >= len(texts):
                    break
                joined = SEPARATOR.join(chunk)
                batch.add(joined, len(chunk))
                step = max(2, min(_CHUNK_TEXTS, step * _CHUNK_BYTES // (len(joined) + 1)))
        else:
            chunk = []
            size = 0
            for text in items:
                data = _encode(text) if type(text) is str else _utf8_item(text)
                chunk.append(data)
                size += len(data)
                if (size >= _CHUNK_BYTES or len(chunk) >= _CHUNK_TEXTS) and len(chunk) >= 2:
                    batch.add(SEPARATOR.join(chunk), len(chunk))
                    chunk = []
                    size = 0
    except BaseException as e:
        error = e
    else:
        return batch.finish(chunk)
    # Raised outside the handler, so that the error carries no context.
    raise _with_prefix(error, "texts")


def phonemize(*args, **kwargs):
    if len(args) == 2 and not kwargs and type(args[0]) is G2P:
        self, text = args
    else:
        self, text = _bind("phonemize", "text", args, kwargs)
    engine = _engine(self)
    if type(text) is str:
        data = _encode(text)  # its errors (a lone surrogate) pass unchanged
    else:
        data = _read_argument("text", _utf8, text)
    return _converted(engine, data)


def phonemize_batch(*args, **kwargs):
    if len(args) == 2 and not kwargs and type(args[0]) is G2P:
        self, texts = args
    else:
        self, texts = _bind("phonemize_batch", "texts", args, kwargs)
    batch = _Batch(_engine(self), texts)
    _run_batch(self, batch.run)
    return batch.result()


for _method in (phonemize, phonemize_batch):
    _method.__qualname__ = "G2P." + _method.__name__
    setattr(G2P, _method.__name__, _method)
del _method
