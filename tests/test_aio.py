"""talvik.aio: coroutine twins of the package's functions, with the same parameters, results and
errors; a cancelled task stops its call and leaves nothing behind."""

import asyncio
import inspect
import os
import threading

import pytest

import talvik
import talvik.aio

PASSWORD = "pw"
SALT = "d&%D<(xdZS?6-sjV"
LONG_COST = 24


# talvik.open makes a file object at once; the work is in its reads and writes.
NO_TWIN = {"open"}


def test_every_function_has_a_twin_with_its_signature():
    functions = [n for n in talvik.__all__ if callable(getattr(talvik, n))
                 and not isinstance(getattr(talvik, n), type) and n not in NO_TWIN]
    assert sorted(talvik.aio.__all__) == sorted(functions)
    for name in functions:
        twin = getattr(talvik.aio, name)
        assert inspect.iscoroutinefunction(twin)
        assert twin.__module__ == "talvik.aio" and twin.__name__ == name
        assert inspect.signature(twin) == inspect.signature(getattr(talvik, name))


def run(coroutine):
    return asyncio.run(coroutine)


def test_results_are_the_plain_functions(tmp_path):
    stored = talvik.hash_password(PASSWORD, 4, SALT)
    assert run(talvik.aio.hash_password(PASSWORD, 4, SALT)) == stored
    assert run(talvik.aio.verify_password(PASSWORD, stored, cost=4)) is True
    assert run(talvik.aio.extract_salt(stored)) == SALT
    sealed = run(talvik.aio.encrypt_bytes(b"data", PASSWORD, 2))
    assert talvik.decrypt_bytes(sealed, PASSWORD) == b"data"
    assert run(talvik.aio.decrypt_bytes(sealed, PASSWORD)) == b"data"
    assert run(talvik.aio.read_container_header(sealed)) == talvik.read_container_header(sealed)
    (tmp_path / "plain").write_bytes(b"plain" * 1000)
    run(talvik.aio.encrypt_file(tmp_path / "plain", tmp_path / "sealed", PASSWORD, 2, threads=2))
    run(talvik.aio.decrypt_file(tmp_path / "sealed", tmp_path / "back", PASSWORD))
    assert (tmp_path / "back").read_bytes() == b"plain" * 1000
    assert run(talvik.aio.read_container_header(tmp_path / "sealed")).cost == 2


ERRORS = [
    ("hash_password", (PASSWORD,), dict(cost=31)),
    ("hash_password", (None,), {}),
    ("verify_password", (PASSWORD, "nohash"), {}),
    ("extract_salt", (3,), {}),
    ("encrypt_bytes", (b"data", PASSWORD), dict(cancel=True)),
    ("encrypt_bytes", (b"data", PASSWORD), dict(progress=3)),
    ("decrypt_bytes", (b"not a container", PASSWORD), {}),
    ("decrypt_bytes", (talvik.encrypt_bytes(b"x", PASSWORD, 0), "other"), {}),
    ("encrypt_file", ("/nonexistent/in", "out", PASSWORD), {}),
    ("decrypt_file", (__file__, os.devnull, PASSWORD), {}),
    ("read_container_header", (1.5,), {}),
]


@pytest.mark.parametrize(("name", "args", "kwargs"), ERRORS,
                         ids=[f"{e[0]}-{i}" for i, e in enumerate(ERRORS)])
def test_errors_are_the_plain_functions(name, args, kwargs):
    with pytest.raises(Exception) as plain:
        getattr(talvik, name)(*args, **kwargs)
    with pytest.raises(type(plain.value)) as twin:
        run(getattr(talvik.aio, name)(*args, **kwargs))
    assert str(twin.value) == str(plain.value)


async def cancelled_task(make_call, *, settle: float = 0.2):
    """Starts make_call(progress) as a task, cancels it once it is under way, and gives the
    progress reports seen until then and after a while beyond."""
    seen: list[tuple[int, int | None]] = []
    task = asyncio.create_task(make_call(lambda d, t: seen.append((d, t))))
    await asyncio.sleep(0.3)
    assert not task.done()
    task.cancel()
    with pytest.raises(asyncio.CancelledError):
        await task
    at_cancel = len(seen)
    await asyncio.sleep(settle)
    return seen, at_cancel


def test_cancelling_the_task_stops_the_hash():
    seen, at_cancel = run(cancelled_task(
        lambda progress: talvik.aio.hash_password(PASSWORD, LONG_COST, progress=progress)))
    assert seen, "the hash was under way"
    assert len(seen) == at_cancel, "the call went on after its task was cancelled"
    assert seen[-1][0] < 1 << LONG_COST


def test_cancelling_the_task_leaves_no_pending_output(tmp_path):
    (tmp_path / "plain").write_bytes(b"plain")
    (tmp_path / "out").write_bytes(b"kept")
    run(cancelled_task(lambda progress: talvik.aio.encrypt_file(
        tmp_path / "plain", tmp_path / "out", PASSWORD, LONG_COST, progress=progress)))
    assert sorted(os.listdir(tmp_path)) == ["out", "plain"]
    assert (tmp_path / "out").read_bytes() == b"kept"


def test_a_task_cancelled_again_while_its_call_stops_still_waits_for_it(tmp_path):
    (tmp_path / "plain").write_bytes(b"plain")

    async def main():
        task = asyncio.create_task(talvik.aio.encrypt_file(
            tmp_path / "plain", tmp_path / "out", PASSWORD, LONG_COST))
        await asyncio.sleep(0.2)
        task.cancel()
        await asyncio.sleep(0)
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task
        return sorted(os.listdir(tmp_path))

    assert run(main()) == ["plain"]


def test_progress_runs_on_the_loop_thread_and_ends_at_the_total():
    async def main():
        loop_thread = threading.get_ident()
        threads, seen = set(), []

        def progress(done, total):
            threads.add(threading.get_ident())
            seen.append((done, total))

        await talvik.aio.encrypt_bytes(bytes(256 << 20), PASSWORD, 0, progress=progress)
        return loop_thread, threads, seen

    loop_thread, threads, seen = run(main())
    assert threads == {loop_thread}
    assert seen[-1] == (256 << 20, 256 << 20)


class Refused(Exception):
    pass


@pytest.mark.parametrize("at_end", [False, True], ids=["midway", "at-the-end"])
def test_an_exception_from_progress_stops_the_call_and_propagates(at_end):
    def refuse(done, total):
        if not at_end or done == total:
            raise Refused

    cost = 0 if at_end else LONG_COST
    with pytest.raises(Refused):
        run(talvik.aio.hash_password(PASSWORD, cost, progress=refuse))


def test_the_callers_own_cancel_raises_cancelled():
    async def main():
        cancel = threading.Event()
        asyncio.get_running_loop().call_later(0.2, cancel.set)
        await talvik.aio.hash_password(PASSWORD, LONG_COST, cancel=cancel)

    with pytest.raises(talvik.Cancelled):
        run(main())
