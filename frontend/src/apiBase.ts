import { apiBaseForPort, currentPort, initialApiBase } from "./shell";

// The one address the whole page uses to reach the backend. The shell tells
// the page the port; the base is taken as given and judged only when a
// request needs the current port.
export class ApiBase {
  private base: string;
  private readonly listeners = new Set<(base: string) => void>();

  constructor(insideShell: boolean) {
    this.base = initialApiBase(insideShell);
  }

  get(): string {
    return this.base;
  }

  setPort(port: unknown): void {
    this.base = apiBaseForPort(port);
    for (const fn of [...this.listeners]) fn(this.base);
  }

  port(): number | null {
    return currentPort(this.base);
  }

  // A path that begins with "http" is already an address.
  url(path: string): string {
    return path.startsWith("http") ? path : this.base + path;
  }

  subscribe(fn: (base: string) => void): () => void {
    this.listeners.add(fn);
    return () => this.listeners.delete(fn);
  }
}
