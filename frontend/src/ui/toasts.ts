// Short notices at the bottom of the window. A notice may offer one action
// (a screenshot's "Save"), and may fold away the raw text behind it.

export interface ToastAction {
  label: string;
  run(): void;
}

export interface ToastOptions {
  action?: ToastAction;
  // The raw text behind a plain message, in a fold the user can open.
  details?: string;
}

export interface Toast {
  id: number;
  title: string;
  body?: string;
  action?: ToastAction;
  details?: string;
}

export const TOAST_MS = 8_000;

export class Toasts {
  private list: Toast[] = [];
  private next = 1;
  private readonly listeners = new Set<() => void>();

  getState = (): Toast[] => this.list;

  subscribe = (fn: () => void): (() => void) => {
    this.listeners.add(fn);
    return () => this.listeners.delete(fn);
  };

  private changed(list: Toast[]): void {
    this.list = list;
    for (const fn of [...this.listeners]) fn();
  }

  show(title: string, body?: string, timeoutMs = TOAST_MS, options: ToastOptions = {}): number {
    const id = this.next++;
    this.changed([...this.list, { id, title, body, ...options }]);
    if (timeoutMs > 0) setTimeout(() => this.dismiss(id), timeoutMs);
    return id;
  }

  dismiss(id: number): void {
    if (this.list.some((t) => t.id === id)) this.changed(this.list.filter((t) => t.id !== id));
  }
}
