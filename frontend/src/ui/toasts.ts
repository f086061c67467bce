// Short notices at the bottom of the window.

export interface Toast {
  id: number;
  title: string;
  body?: string;
}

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

  show(title: string, body?: string, timeoutMs = 8_000): number {
    const id = this.next++;
    this.changed([...this.list, { id, title, body }]);
    if (timeoutMs > 0) setTimeout(() => this.dismiss(id), timeoutMs);
    return id;
  }

  dismiss(id: number): void {
    if (this.list.some((t) => t.id === id)) this.changed(this.list.filter((t) => t.id !== id));
  }
}
