"""The interpreter's exit with the module's work still in flight: a daemon
thread inside a call, a coroutine pass never awaited. Each case runs in a
fresh interpreter, several times, since the crashes depended on timing."""

import pytest

from conftest import run_python

RUNS = 3


def test_a_daemon_thread_inside_a_call_when_the_interpreter_exits():
    # pyarrow lets the interpreter lock go inside scan_label_arrow; the exiting
    # interpreter ends the thread where it takes the lock back, and that
    # unwinding must pass through the call (it aborted) without releasing
    # objects the interpreter is tearing down (it crashed).
    code = """
        import threading, time, uuid
        import tavrin

        c = tavrin.Client("memory://exit")
        c.merge_nodes("P", [{"id": str(uuid.uuid4()), "v": i, "s": "x" * 20} for i in range(20000)])
        c.commit()

        def work():
            while True:
                c.scan_label_arrow("P")

        threading.Thread(target=work, daemon=True).start()
        time.sleep(0.5)
        print("exiting", flush=True)
    """
    for _ in range(RUNS):
        run = run_python(code)
        assert (run.returncode, run.stdout.strip()) == (0, "exiting"), run.stderr[-2000:]


@pytest.mark.parametrize("how", ["loop_left_open", "asyncio_run"])
def test_a_compaction_pass_never_awaited_is_stopped_at_exit(tmp_path, how):
    # The pass ran on past the interpreter's exit and allocated from statics
    # exit had destroyed (an abort); now it is told to stop and awaited, and
    # the namespace opens afterwards with everything committed in it.
    code = f"""
        import asyncio, uuid
        import tavrin

        c = tavrin.Client("file://{tmp_path}?ns=a")
        for _ in range(4):
            c.merge_nodes("P", [{{"id": str(uuid.uuid4()), "v": i}} for i in range(3000)])
            c.merge_edges("E", [{{"src": str(uuid.uuid4()), "dst": str(uuid.uuid4())}}
                                for _ in range(3000)])
            c.flush()

        async def start():
            return c.acompact()

        if "{how}" == "asyncio_run":
            asyncio.run(start())
        else:
            asyncio.new_event_loop().run_until_complete(start())
        print("exiting", flush=True)
    """
    from tavrin import Client

    for run_no in range(RUNS):
        run = run_python(code)
        assert (run.returncode, run.stdout.strip()) == (0, "exiting"), run.stderr[-2000:]
        reopened = Client(f"file://{tmp_path}?ns=a")
        assert len(reopened.scan_label("P")) == 12000 * (run_no + 1)
        assert len(reopened.scan_edge_type("E")) == 12000 * (run_no + 1)
        del reopened


def test_a_child_forked_while_a_pass_runs_exits_without_waiting_for_it(tmp_path):
    # The child has none of the parent's workers: its exit must not wait for
    # the pass the parent started (it hung); the parent's pass completes.
    code = f"""
        import asyncio, os, sys, uuid
        import tavrin

        c = tavrin.Client("file://{tmp_path}?ns=a")
        for _ in range(4):
            c.merge_nodes("P", [{{"id": str(uuid.uuid4()), "v": i}} for i in range(3000)])
            c.flush()

        async def start():
            return c.acompact()

        loop = asyncio.new_event_loop()
        future = loop.run_until_complete(start())
        pid = os.fork()
        if pid == 0:
            sys.exit(0)
        for _ in range(600):
            done, status = os.waitpid(pid, os.WNOHANG)
            if done:
                break
            loop.run_until_complete(asyncio.sleep(0.05))
        else:
            os.kill(pid, 9)
            os.waitpid(pid, 0)
            status = 1 << 8  # the child hung
        # Polled: the child's teardown of its copy of the loop may unhook the
        # parent's wake-up pipe (they share the epoll instance).
        while not future.done():
            loop.run_until_complete(asyncio.sleep(0.05))
        print(os.waitstatus_to_exitcode(status), future.result()["applied"], flush=True)
    """
    run = run_python(code)
    assert (run.returncode, run.stdout.split()) == (0, ["0", "True"]), run.stderr[-2000:]


def test_a_coroutine_method_called_once_exit_has_begun_is_refused():
    # Exit waits for the workers it has stopped; a loop in a daemon thread
    # that kept starting passes meanwhile held it up for ever, and a pass
    # started after the wait ran on past the exit (an abort). Exit handlers
    # run last registered first: this one runs after the module's own.
    code = """
        import asyncio, atexit

        def late():
            async def start():
                try:
                    c.acompact()
                except RuntimeError as e:
                    print(e)
            asyncio.new_event_loop().run_until_complete(start())

        atexit.register(late)
        import tavrin

        c = tavrin.Client("memory://late")
    """
    run = run_python(code)
    assert (run.returncode, run.stdout.strip()) == (
        0, "no coroutine task can start: the interpreter is exiting"), run.stderr[-2000:]
