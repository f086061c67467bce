// Timers through the globals, so tests can drive them with fake timers.

export function sleep(ms: number): Promise<void> {
  return new Promise((resolve) => setTimeout(resolve, ms));
}

export type FrameScheduler = (callback: () => void) => unknown;

export const animationFrames: FrameScheduler = (cb) => window.requestAnimationFrame(() => cb());

export function nextFrame(schedule: FrameScheduler): Promise<void> {
  return new Promise((resolve) => {
    schedule(() => resolve());
  });
}

// A promise with its settle functions at hand.
export interface Deferred<T> {
  promise: Promise<T>;
  resolve(value: T): void;
  reject(reason: unknown): void;
}

export function deferred<T = void>(): Deferred<T> {
  let resolve!: (value: T) => void;
  let reject!: (reason: unknown) => void;
  const promise = new Promise<T>((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { promise, resolve, reject };
}
