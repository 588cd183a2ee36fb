"""The interop kernel on its own: C++ coroutines on asyncio, and classes made in C++."""
import asyncio
import gc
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
    assert p.__dict__ == {"extra": 5}
    assert p.echo(3) == (p, 3) and P.echo(p, 4) == (p, 4)
    assert p.me is p and p.base_method() == "base" and P.kind == "probe"
    assert P.echo.__doc__ == "Return (self, x)."
    assert P.me.__doc__ == "The instance itself."
    with pytest.raises(AttributeError):
        p.me = 1
    c = p.later(double_later(2))
    assert c.__qualname__ == "P.later"
    assert asyncio.run(c) == (p, 4)
