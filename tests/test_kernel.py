"""The interop kernel on its own: C++ coroutines on asyncio, and classes made in C++."""
import asyncio
import gc
import logging
import subprocess
import sys
import threading
import weakref

import pytest

import kestrelix  # noqa: F401  (loads the package entry)
from kestrelix import _kernel as k


async def double_later(x):
    await asyncio.sleep(0.01)
    return x * 2


async def fail(exc):
    await asyncio.sleep(0)
    raise exc


def test_is_an_asyncio_coroutine():
    import collections.abc
    c = k.drive(None)
    try:
        assert asyncio.iscoroutine(c)
        assert isinstance(c, collections.abc.Coroutine)
        assert c.__await__() is c
        assert "drive" in repr(c)
    finally:
        c.close()


def test_awaits_sleeps_futures_and_python_coroutines():
    async def main():
        loop = asyncio.get_running_loop()
        fut = loop.create_future()
        loop.call_later(0.01, fut.set_result, "fut")
        return [
            await k.drive(asyncio.sleep(0.01, "slept")),
            await k.drive(fut),
            await k.drive(double_later(4)),
            await k.drive(k.drive(double_later(5))),  # C++ awaiting C++
            await k.sequence([double_later(1), asyncio.sleep(0, "a"), k.drive(double_later(2))]),
        ]
    assert asyncio.run(main()) == ["slept", "fut", 8, 10, [2, "a", 4]]


def test_exceptions_cross_both_ways():
    async def main():
        with pytest.raises(KeyError, match="x"):
            await k.drive(fail(KeyError("x")))
        # caught in C++ by Python class, including subclasses
        tag, exc = await k.drive(fail(LookupError("y")), catch=Exception)
        assert tag == "caught" and isinstance(exc, LookupError)
        # an exception of another class passes through the C++ handler
        with pytest.raises(ValueError):
            await k.drive(fail(ValueError()), catch=KeyError)
        # awaiting something that is not awaitable raises at the co_await
        with pytest.raises(TypeError, match="can't be used in 'await' expression"):
            await k.drive(42)
    asyncio.run(main())


def test_stop_iteration_in_body_becomes_runtime_error():
    async def main():
        with pytest.raises(RuntimeError, match="StopIteration"):
            await k.drive(fail(StopIteration(1)))
    asyncio.run(main())


def test_cancellation_at_an_await_point():
    exits = []

    async def main():
        t = asyncio.create_task(k.drive(asyncio.sleep(10), on_exit=lambda: exits.append(1)))
        await asyncio.sleep(0.01)
        t.cancel()
        with pytest.raises(asyncio.CancelledError):
            await t
        # the C++ body can catch the cancellation by class and carry on
        t = asyncio.create_task(k.drive(asyncio.sleep(10), catch=asyncio.CancelledError))
        await asyncio.sleep(0.01)
        t.cancel()
        tag, exc = await t
        assert tag == "caught" and isinstance(exc, asyncio.CancelledError)
    asyncio.run(main())
    assert exits == [1]


def test_wait_for_time_out():
    async def main():
        with pytest.raises(asyncio.TimeoutError):
            await asyncio.wait_for(k.drive(asyncio.sleep(10)), 0.05)
        assert await asyncio.wait_for(k.drive(asyncio.sleep(0, "in time")), 5) == "in time"
    asyncio.run(main())


def test_run_coroutine_threadsafe_from_another_thread():
    loop = asyncio.new_event_loop()
    th = threading.Thread(target=loop.run_forever, daemon=True)
    th.start()
    try:
        fut = asyncio.run_coroutine_threadsafe(k.drive(double_later(21)), loop)
        assert fut.result(timeout=30) == 42
    finally:
        loop.call_soon_threadsafe(loop.stop)
        th.join(10)
        loop.close()


def test_pyee_async_handler_accepts_it():
    from pyee.asyncio import AsyncIOEventEmitter

    async def main():
        got = asyncio.get_running_loop().create_future()
        ee = AsyncIOEventEmitter()
        ee.on("x", lambda v: k.drive(asyncio.sleep(0, v), on_exit=lambda: got.set_result(v)))
        ee.emit("x", "handled")
        return await asyncio.wait_for(got, 10)
    assert asyncio.run(main()) == "handled"


class YieldOnce:
    """An awaitable that yields None once, then returns "done"."""

    def __await__(self):
        yield
        return "done"


def test_send_and_throw_protocol():
    c = k.drive(YieldOnce())
    assert c.send(None) is None
    with pytest.raises(StopIteration):
        c.send(None)
    with pytest.raises(RuntimeError, match="already awaited"):
        c.send(None)

    c = k.drive(YieldOnce())
    with pytest.raises(TypeError, match="non-None"):
        c.send(1)
    c.close()

    # three-argument throw lands at the await point and the C++ handler catches it
    c = k.drive(YieldOnce(), catch=KeyError)
    c.send(None)
    with pytest.raises(StopIteration) as stop:
        c.throw(KeyError, KeyError("t"), None)
    assert stop.value.value[0] == "caught"

    # one-argument throw, uncaught
    c = k.drive(YieldOnce())
    c.send(None)
    with pytest.raises(ValueError):
        c.throw(ValueError("v"))

    # throw before the first send: the body never runs
    ran = []
    c = k.drive(YieldOnce(), on_exit=lambda: ran.append(1))
    with pytest.raises(ValueError):
        c.throw(ValueError)
    assert ran == []
    with pytest.raises(RuntimeError, match="already awaited"):
        c.send(None)


def test_never_awaited_and_closed_coroutines_release_everything():
    class Token:
        pass

    # never awaited: freed, with Python's usual warning
    tok = Token()
    ref = weakref.ref(tok)
    c = k.drive(tok)
    cref = weakref.ref(c)
    with pytest.warns(RuntimeWarning, match="was never awaited"):
        del c
        gc.collect()
    del tok
    gc.collect()
    assert cref() is None and ref() is None

    # closed mid-way: GeneratorExit reaches the await point, destructors run, nothing is kept
    async def waiter(t):
        await asyncio.sleep(0)
        await asyncio.sleep(0)
        return t

    exits = []
    tok = Token()
    ref = weakref.ref(tok)
    c = k.drive(waiter(tok), on_exit=lambda: exits.append(1))
    c.send(None)
    c.close()
    assert exits == [1]
    c.close()  # closing twice is harmless
    del tok
    gc.collect()
    assert ref() is None

    # dropped while suspended: closed by its finaliser
    exits.clear()
    c = k.drive(waiter(Token()), on_exit=lambda: exits.append(1))
    c.send(None)
    del c
    gc.collect()
    assert exits == [1]


def test_class_builder_makes_python_classes():
    class Base:
        def base_method(self):
            return "base"

    P = k.make_class("P", (Base,))
    assert issubclass(P, Base) and P.__name__ == "P" and P.__module__ == "kestrelix._kernel"
    p = P()
    p.extra = 5  # instances have a __dict__
    assert p.__dict__ == {"x": None, "extra": 5}
    assert p.echo(3) == (p, 3) and P.echo(p, 4) == (p, 4)
    assert p.me is p and p.base_method() == "base" and P.kind == "probe"
    assert P.echo.__doc__ == "Return (self, x)."
    assert P.me.__doc__ == "The instance itself."
    with pytest.raises(AttributeError):
        p.me = 1
    c = p.later(double_later(2))
    assert c.__qualname__ == "P.later"
    assert asyncio.run(c) == (p, 4)


# -- functions made in C++ -------------------------------------------------------------------

def test_functions_carry_signatures_like_python_functions():
    import inspect
    import typing

    def twin(a: int, /, b: typing.Optional[str] = None, *args: float, c: bool = True, **kwargs) -> tuple:
        pass
    assert inspect.signature(k.bind) == inspect.signature(twin)
    assert k.bind.__annotations__ == twin.__annotations__
    assert typing.get_type_hints(k.bind) == typing.get_type_hints(twin)
    assert (k.bind.__defaults__, k.bind.__kwdefaults__) == ((None,), {"c": True})
    assert (k.bind.__name__, k.bind.__qualname__, k.bind.__module__) == ("bind", "bind", "kestrelix._kernel")
    assert k.bind.__doc__ == "Return the bound arguments."

    P = k.make_class("P")
    # methods bind; the signature of a bound method drops self
    assert str(inspect.signature(P.echo)) == "(self, x)"
    assert str(inspect.signature(P().echo)) == "(x)"
    assert P.later.__qualname__ == "P.later"
    # coroutine functions are recognised as such, plain ones are not
    assert inspect.iscoroutinefunction(k.drive) and inspect.iscoroutinefunction(P().later)
    assert asyncio.iscoroutinefunction(P.later)
    assert not inspect.iscoroutinefunction(k.bind) and not inspect.iscoroutinefunction(P.echo)


BIND_CASES = [
    ("positional", (1,), {}, (1, None, (), True, {})),
    ("all kinds", (1, "b", 2.0, 3.0), {"c": False, "d": 4}, (1, "b", (2.0, 3.0), False, {"d": 4})),
    ("by keyword", (1,), {"b": "x"}, (1, "x", (), True, {})),
    ("missing", (), {}, "bind() missing 1 required positional argument: 'a'"),
    ("twice", (1, "b"), {"b": "x"}, "bind() got multiple values for argument 'b'"),
    # a positional-only name may still arrive in **kwargs, as in Python
    ("positional-only by keyword", (1,), {"a": 2}, (1, None, (), True, {"a": 2})),
]


@pytest.mark.parametrize("args,kwargs,expected", [c[1:] for c in BIND_CASES], ids=[c[0] for c in BIND_CASES])
def test_argument_binding_follows_python(args, kwargs, expected):
    if isinstance(expected, str):
        with pytest.raises(TypeError) as err:
            k.bind(*args, **kwargs)
        assert str(err.value) == expected
    else:
        assert k.bind(*args, **kwargs) == expected


def test_argument_errors_of_methods_name_the_method():
    P = k.make_class("P")
    with pytest.raises(TypeError, match=r"^P\.echo\(\) takes 2 positional arguments but 3 were given$"):
        P().echo(1, 2)
    with pytest.raises(TypeError, match=r"^P\.echo\(\) got an unexpected keyword argument 'y'$"):
        P().echo(1, y=2)


def test_super_uses_the_class_that_defines_the_method():
    # two classes made from the same C++ __init__: each instance reaches its own base, so a
    # class made again (a unit loaded again) leaves instances of the earlier one working
    class A:
        def __init__(self):
            self.base = "A"

    class B:
        def __init__(self):
            self.base = "B"
    PA, PB = k.make_class("P", (A,)), k.make_class("P", (B,))
    assert (PA(1).base, PB(2).base, PA(3).base) == ("A", "B", "A")


def test_streamer_tracks_survive_a_reload_of_their_unit():
    import importlib
    from kestrelix import webrtc_streamer
    old = webrtc_streamer.CameraVideoTrack
    importlib.reload(webrtc_streamer)
    try:
        assert webrtc_streamer.CameraVideoTrack is not old
        track = old(camera_name="front")
        assert isinstance(track, old) and track.camera_name == "front"
    finally:
        importlib.reload(webrtc_streamer)


def test_attempt_catches_ordinary_errors_only():
    assert k.attempt(lambda: 7) == ("ok", 7)
    tag, exc = k.attempt(lambda: {}["x"])
    assert tag == "error" and isinstance(exc, KeyError)
    for escaping in (KeyboardInterrupt, SystemExit, GeneratorExit, asyncio.CancelledError):
        def boom():
            raise escaping()
        with pytest.raises(escaping):
            k.attempt(boom)


def test_try_await_gives_the_outcome_of_an_await():
    async def main():
        assert await k.outcome(double_later(3)) == ("ok", 6)
        tag, exc = await k.outcome(fail(ValueError("v")))
        assert tag == "error" and isinstance(exc, ValueError)
        with pytest.raises(KeyboardInterrupt):
            await k.outcome(fail(KeyboardInterrupt()))
        t = asyncio.ensure_future(k.outcome(asyncio.sleep(10)))
        await asyncio.sleep(0.01)
        t.cancel()
        with pytest.raises(asyncio.CancelledError):  # a cancellation is not an outcome
            await t
    asyncio.run(main())


def test_with_hands_the_error_to_exit():
    class CM:
        def __init__(self, swallow):
            self.swallow, self.seen = swallow, []

        def __enter__(self):
            return "entered"

        def __exit__(self, *exc):
            self.seen.append(exc[0])
            return self.swallow

    cm = CM(False)
    assert k.with_(cm, lambda v: v * 2) == ["enteredentered"] and cm.seen == [None]
    cm = CM(False)
    with pytest.raises(ZeroDivisionError):
        k.with_(cm, lambda v: 1 / 0)
    assert cm.seen == [ZeroDivisionError]
    cm = CM(True)
    assert k.with_(cm, lambda v: 1 / 0) == [] and cm.seen == [ZeroDivisionError]


def test_a_misspelt_import_fails_the_units_import(py):
    r = py("""
        import sys
        try:
            import kestrelix._kernel_misspelt
        except ImportError as e:
            print(e)
        print("kestrelix._kernel_misspelt" in sys.modules)
    """)
    assert r.returncode == 0, r.stderr
    assert r.stdout.splitlines() == ["cannot import name 'dumpz' from 'json'", "False"]


@pytest.mark.parametrize("unit, code, out", [
    # runpy runs the unit's program as __main__; the program imports the unit and calls its main
    ("_kernel", 0, "['kestrelix/_kernel', 'a', 'b c'] kestrelix._kernel kestrelix\n"),
    ("config", 1, ""),                                  # a unit that declares no main
])
def test_a_unit_runs_as_a_main_program(unit, code, out):
    r = subprocess.run([sys.executable, "-m", f"kestrelix.{unit}", "a", "b c"], capture_output=True, text=True,
                       timeout=120)
    assert (r.returncode, r.stdout) == (code, out), r.stderr
    if code:
        assert f"No code object available for kestrelix.{unit}" in r.stderr


@pytest.mark.parametrize("kept_in", ["parameter", "local"])
def test_a_suspended_coroutine_does_not_hide_a_cycle_from_the_collector(kept_in):
    class Holder:
        pass

    loop = asyncio.new_event_loop()
    holder = Holder()
    ref = weakref.ref(holder)
    # holder -> task -> coroutine -> (its frame) holder: a cycle only the collector can free
    coro = k.hold(holder) if kept_in == "parameter" else k.hold_made(lambda: holder)
    holder.task = loop.create_task(coro)
    loop.run_until_complete(asyncio.sleep(0))
    loop.close()
    del holder, coro
    with warnings_ignored():
        gc.collect()
    assert ref() is None


def warnings_ignored():
    import warnings
    w = warnings.catch_warnings()
    w.__enter__()
    warnings.simplefilter("ignore")

    class Done:
        def __enter__(self):
            return self

        def __exit__(self, *exc):
            w.__exit__(*exc)
    return Done()


def raised(error):
    try:
        raise error
    except BaseException as e:
        return e


def test_log_records_name_the_cpp_call_site(caplog):
    error = raised(ValueError("bad value"))
    with caplog.at_level(logging.DEBUG):
        k.log("x", error)
    info, failed, traceback = caplog.records
    assert (info.levelno, info.getMessage(), info.name) == (logging.INFO, "probe x and 'x'", "root")
    assert info.pathname == "src/core/kernel_probe.cpp" and info.filename == "kernel_probe.cpp"
    assert info.lineno > 0 and failed.lineno == traceback.lineno == info.lineno + 1
    # the cause is in the line itself; the traceback follows at debug level, as text
    assert (failed.levelno, failed.getMessage(), failed.exc_info) == (logging.ERROR, "probe failed: ValueError: bad value",
                                                                     None)
    assert traceback.levelno == logging.DEBUG and traceback.exc_info is None
    head, *rest = traceback.getMessage().splitlines()
    assert head == "probe failed, traceback:" and rest[0] == "    Traceback (most recent call last):"
    assert "in raised" in traceback.getMessage() and rest[-1] == "    ValueError: bad value"
    caplog.clear()
    with caplog.at_level(logging.WARNING):
        k.log("hidden")
    assert caplog.records == []


class Unprintable(Exception):
    def __str__(self):
        raise RuntimeError("no text")


@pytest.mark.parametrize("error, line", [
    (TimeoutError("no frame from camera front in 500 ms"), "probe failed: TimeoutError: no frame from camera front in 500 ms"),
    (KeyError("front"), "probe failed: KeyError: 'front'"),
    (RuntimeError(), "probe failed: RuntimeError"),
    # a text with line breaks is folded: it cannot forge a line of its own
    (OSError("port gone\nERROR 2024-01-01 forged.py:1 all is lost\r\n\n"),
     "probe failed: OSError: port gone | ERROR 2024-01-01 forged.py:1 all is lost"),
    (Unprintable("x"), "probe failed: Unprintable (its text could not be made: RuntimeError)"),
])
def test_error_lines_carry_their_cause_on_one_line(caplog, error, line):
    with caplog.at_level(logging.ERROR):
        k.log("x", raised(error))
    assert [r.getMessage() for r in caplog.records if r.levelno == logging.ERROR] == [line]


LEROBOT_LOGGING = r"""
import sys
from lerobot.utils.utils import init_logging
from kestrelix import _kernel as k
init_logging(console_level=sys.argv[1])

def fails():
    raise TimeoutError("no frame from camera front in 500 ms\nERROR forged line")
try:
    fails()
except TimeoutError as e:
    k.log("x", e)
"""


@pytest.mark.parametrize("level", ["INFO", "DEBUG"])
def test_error_lines_carry_their_cause_with_lerobots_logging(lerobot, level):
    # LeRobot's formatter prints level, date, file:line and the message: it drops exc_info
    out = subprocess.run([sys.executable, "-c", LEROBOT_LOGGING, level], capture_output=True, text=True,
                         timeout=120)
    assert out.returncode == 0, out.stderr
    lines = out.stderr.splitlines()
    errors = [line for line in lines if line.startswith("ERROR ")]
    assert len(errors) == 1 and errors[0].endswith(
        "_probe.cpp:120 probe failed: TimeoutError: no frame from camera front in 500 ms | ERROR forged line"), lines
    # the traceback is indented: the exception's text cannot start a line of its own there either
    traceback = [i for i, line in enumerate(lines) if line == "    Traceback (most recent call last):"]
    if level == "INFO":
        assert traceback == [] and len(lines) == 2, lines  # the info line and the error line
    else:
        assert len(traceback) == 1 and "in fails" in out.stderr and lines[-1] == "    ERROR forged line", lines
        assert lines[traceback[0] - 1].endswith("probe failed, traceback:")


def test_a_log_record_without_handlers_sets_up_the_basic_ones():
    script = ("import logging; from kestrelix import _kernel as k; logging.getLogger().setLevel(logging.INFO); "
              "k.log('first'); print(len(logging.getLogger().handlers))")
    out = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=120)
    assert out.stdout.strip() == "1" and "INFO:root:probe first and 'first'" in out.stderr, out
