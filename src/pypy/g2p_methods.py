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
# Everything a caller can observe is as it was when the methods were native:
# the TypeError texts (PyPy's own for a foreign self, the binding's, the
# conversion's with the parameter prefix) and the order in which they are
# checked; exceptions raised while an argument is read pass through unchanged
# unless their type is exactly TypeError.

# ---------------------------------------------------------------------------
# Given by the module:
#   G2P                      the class
#   _phonemize(self, data)   UTF-8 bytes in, UTF-8 bytes out
#   _phonemize_batch(self, data, count)
#                            `count` texts joined by SEPARATOR in, their
#                            results joined by SEPARATOR out; the interpreter
#                            lock is released while they convert
#   _refuse_hollow(self)     TypeError if self was made without G2P(dict_path)
#   _type_name(obj)          UTF-8 of the __qualname__ of obj's type, or of
#                            "<failed to extract type name>"
#   _is_sequence(obj)        the C API's sequence test
# ---------------------------------------------------------------------------

# A byte that UTF-8 never holds, so it can frame the texts of a batch.
SEPARATOR = b"\xff"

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


def _read_argument(self, parameter, read, value):
    """read(value), failing as reading an argument fails: a hollow self is
    refused first, and the error gets the parameter prefix."""
    try:
        return read(value)
    except BaseException as e:
        error = e
    # Raised outside the handler, so that the error carries no context.
    _refuse_hollow(self)
    raise _with_prefix(error, parameter)


def _encode_texts(texts):
    """The UTF-8 bytes of every text of `texts`, in iteration order."""
    if issubclass(type(texts), str):
        # A lone str would otherwise be split into its characters.
        raise TypeError("Can't extract `str` to `Vec`")
    if type(texts) is not list and type(texts) is not tuple and not _is_sequence(texts):
        raise TypeError(_cannot_convert(texts, "Sequence"))
    try:
        len(texts)  # the reported size is only a hint; the iteration decides
    except Exception:
        pass
    encoded = []
    for text in texts:
        if type(text) is not str and not issubclass(type(text), str):
            raise TypeError(_cannot_convert(text, "PyString"))
        encoded.append(_encode(text))
    return encoded


def phonemize(*args, **kwargs):
    if len(args) == 2 and not kwargs and type(args[0]) is G2P:
        self, text = args
    else:
        self, text = _bind("phonemize", "text", args, kwargs)
    return _phonemize(self, _read_argument(self, "text", _utf8, text)).decode()


def phonemize_batch(*args, **kwargs):
    if len(args) == 2 and not kwargs and type(args[0]) is G2P:
        self, texts = args
    else:
        self, texts = _bind("phonemize_batch", "texts", args, kwargs)
    encoded = _read_argument(self, "texts", _encode_texts, texts)
    results = _phonemize_batch(self, SEPARATOR.join(encoded), len(encoded))
    if not encoded:
        return []
    return [result.decode() for result in results.split(SEPARATOR)]


# ---------------------------------------------------------------------------
# Called by the module's native code (g2p_methods.h).

def _check_signals():
    """Runs the handlers of the signals that arrived while native code
    waited, and raises what they raise (Ctrl-C: KeyboardInterrupt). PyPy
    runs them as its interpreter loop goes round, at a jump back such as the
    one below; its PyErr_CheckSignals does nothing."""
    for _ in (0, 0):
        pass


try:
    from __pypy__ import add_memory_pressure as _add_memory_pressure
except ImportError:  # another interpreter counts native memory its own way
    def _add_memory_pressure(estimate):
        pass


for _method in (phonemize, phonemize_batch):
    _method.__qualname__ = "G2P." + _method.__name__
    setattr(G2P, _method.__name__, _method)
del _method
