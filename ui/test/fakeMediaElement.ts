// An audio element stand-in for tests (the test page's elements cannot play).
// It records what the code did to it; the test fires the media events.
import { FakeTimeRanges } from "./fakeMediaSource";

export class FakeMediaElement extends EventTarget {
  preload = "";
  volume = 1;
  src = "";
  currentTime = 0;
  duration = NaN;
  paused = true;
  buffered: TimeRanges = new FakeTimeRanges([]);
  plays = 0;
  loads = 0;
  /** When set, play() is refused with this error. */
  refusePlay: Error | null = null;

  play(): Promise<void> {
    this.plays++;
    if (this.refusePlay) return Promise.reject(this.refusePlay);
    this.paused = false;
    return Promise.resolve();
  }

  pause(): void {
    if (this.paused) return;
    this.paused = true;
    this.dispatchEvent(new Event("pause"));
  }

  load(): void {
    this.loads++;
  }

  removeAttribute(name: string): void {
    if (name === "src") this.src = "";
  }

  fire(type: string): void {
    this.dispatchEvent(new Event(type));
  }
}
