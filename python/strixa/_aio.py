"""The asyncio forms of the readers: BNO055.readings(), raw_readings() and
interrupt_events() return a ReadingStream, an async iterator fed by one of
the driver's reader threads.

The reader thread puts each reading into a bounded queue (the oldest goes
when it is full, counted in `dropped`) and wakes the loop with
call_soon_threadsafe when the consumer waits; the loop's thread only ever
takes from the queue, so a slow consumer never blocks the reader and a
reading never blocks the loop.

The docstrings come from the stub (__init__.pyi), through the compiled
module, like every other docstring of the package.
"""

import collections
import threading
import weakref

from . import _strixa

DEFAULT_MAXSIZE = 16

_docs = _strixa._docs


class _Channel:
    """What the reader thread and the loop share. It holds no reference to
    the sensor or the stream: the sensor keeps the reader's callback (and so
    this channel) alive, and a reference back would keep both for ever."""

    def __init__(self, loop, maxsize, sensor, stop):
        self.loop = loop
        self.maxsize = maxsize
        self.lock = threading.Lock()
        self.items = collections.deque()
        self.dropped = 0
        self.waiter = None  # the future of a consumer waiting in __anext__
        self.wake_scheduled = False
        self.stopping = False
        self.sensor = weakref.ref(sensor)
        self.stop = stop  # the name of the sensor's stop method

    # On the reader thread, with the interpreter lock held.
    def put(self, item):
        if self.stopping:
            return
        if self.loop.is_closed():
            self.stop_elsewhere()
            return
        with self.lock:
            first_drop = False
            if len(self.items) >= self.maxsize:
                self.items.popleft()
                self.dropped += 1
                first_drop = self.dropped == 1
            self.items.append(item)
            wake = self.waiter is not None and not self.wake_scheduled
            if wake:
                self.wake_scheduled = True
        if first_drop:
            sensor = self.sensor()
            if sensor is not None and not sensor.closed:
                sensor._log(
                    _strixa.LogLevel.Warning,
                    f"asyncio consumer lags: dropping the oldest readings (queue of {self.maxsize})",
                )
        if wake:
            try:
                self.loop.call_soon_threadsafe(self.wake)
            except RuntimeError:  # the loop closed meanwhile
                self.stop_elsewhere()

    # On the loop's thread.
    def wake(self):
        waiter = self.waiter
        if waiter is not None and not waiter.done():
            waiter.set_result(None)

    def stop_elsewhere(self):
        """Stops the reader from a thread of its own: the loop is gone, and a
        reader cannot be stopped from its own callback."""
        if self.stopping:
            return
        self.stopping = True
        sensor = self.sensor()
        if sensor is not None:
            threading.Thread(target=getattr(sensor, self.stop), name="strixa-stream-stop", daemon=True).start()


class ReadingStream:
    __doc__ = _docs["ReadingStream"]

    def __new__(cls, *args, **kwargs):
        raise TypeError("ReadingStream objects come from BNO055.readings(), raw_readings() and interrupt_events()")

    @classmethod
    def _make(cls, sensor, start, start_args, stop, maxsize):
        if not isinstance(maxsize, int) or isinstance(maxsize, bool) or maxsize < 1:
            raise ValueError(f"maxsize must be an int >= 1, got {maxsize!r}")
        self = object.__new__(cls)
        self._sensor = sensor
        self._start = start
        self._start_args = start_args
        self._stop_name = stop
        self._maxsize = maxsize
        self._channel = None
        self._finished = False
        return self

    @property
    def dropped(self):
        channel = self._channel
        return 0 if channel is None else channel.dropped

    @property
    def maxsize(self):
        return self._maxsize

    def __aiter__(self):
        return self

    async def __anext__(self):
        import asyncio

        if self._finished:
            raise StopAsyncIteration
        channel = self._channel
        if channel is None:
            channel = self._begin(asyncio.get_running_loop())
        while True:
            with channel.lock:
                if channel.items:
                    return channel.items.popleft()
                waiter = channel.loop.create_future()
                channel.waiter = waiter
            try:
                await waiter
            except BaseException:
                # Cancelled (also when asyncio.run ends with the loop): the
                # reader stops with the task.
                self._finish()
                raise
            finally:
                with channel.lock:
                    channel.waiter = None
                    channel.wake_scheduled = False

    def _begin(self, loop):
        channel = _Channel(loop, self._maxsize, self._sensor, self._stop_name)
        if not getattr(self._sensor, self._start)(*self._start_args, channel.put):
            self._finished = True
            raise RuntimeError(
                f"{self._start} refused to start: the reader already runs, or its arguments are invalid (see the log)"
            )
        self._channel = channel
        return channel

    def _finish(self):
        """Stops the reader this stream started; the queued readings stay."""
        if self._finished:
            return
        self._finished = True
        channel = self._channel
        if channel is None:
            return
        channel.stopping = True
        try:
            getattr(self._sensor, self._stop_name)()
        except RuntimeError:
            # Dropped inside a delivery on the reader's own thread.
            channel.stopping = False
            channel.stop_elsewhere()

    async def aclose(self):
        import asyncio

        if self._finished:
            return
        self._finished = True
        channel = self._channel
        if channel is None:
            return
        channel.stopping = True
        # The stop waits for the reader's current cycle: off the loop's thread.
        await asyncio.to_thread(getattr(self._sensor, self._stop_name))

    def __del__(self):
        # A loop that was left with break drops the stream: the reader stops.
        if getattr(self, "_channel", None) is not None:
            self._finish()


ReadingStream.__module__ = "strixa"  # as help() and reprs show the package's other classes
ReadingStream.dropped.__doc__ = _docs["ReadingStream_dropped"]
ReadingStream.maxsize.__doc__ = _docs["ReadingStream_maxsize"]
ReadingStream.aclose.__doc__ = _docs["ReadingStream_aclose"]


def readings(sensor, rate_hz, maxsize):
    return ReadingStream._make(sensor, "start_async_reading", (rate_hz,), "stop_async_reading", maxsize)


def raw_readings(sensor, rate_hz, maxsize):
    return ReadingStream._make(sensor, "start_raw_async_reading", (rate_hz,), "stop_raw_async_reading", maxsize)


def interrupt_events(sensor, chip_path, line, maxsize):
    return ReadingStream._make(
        sensor, "start_interrupt_event_reading", (chip_path, line), "stop_interrupt_driven_reading", maxsize
    )


async def begin_async(sensor, mode):
    import asyncio

    return await asyncio.to_thread(sensor.begin, mode)


async def aenter(sensor):
    return sensor


async def aexit(sensor):
    import asyncio

    # close() joins the readers: off the loop's thread.
    await asyncio.to_thread(sensor.close)
