import { NATIVE_FILE_NAME_HEADER, encodeNativeFilename } from "../native/files";
import type { ShellApi } from "../shell";

// Files shown in a panel tab, handed to other applications through a local
// copy the shell keeps: made once per file and name, and made again once
// when a use of it fails (the copy may have been cleaned away).

export interface LocalCopy {
  id: string;
  path: string;
}

export interface FileApp {
  name: string;
  path: string;
  icon?: string | null;
  isDefault?: boolean;
}

export class FileHandOff {
  private readonly copies = new WeakMap<Blob, Map<string, Promise<LocalCopy>>>();

  constructor(private readonly shell: ShellApi) {}

  private copy(file: Blob, name: string, fresh: boolean): Promise<LocalCopy> {
    let byName = this.copies.get(file);
    if (!byName) {
      byName = new Map();
      this.copies.set(file, byName);
    }
    const known = byName.get(name);
    if (known && !fresh) return known;
    const made = (async () => {
      const bytes = new Uint8Array(await file.arrayBuffer());
      return this.shell.invoke<LocalCopy>("browser_file_local_copy", bytes, {
        headers: { [NATIVE_FILE_NAME_HEADER]: encodeNativeFilename(name) },
      });
    })();
    byName.set(name, made);
    made.catch(() => {
      if (byName.get(name) === made) byName.delete(name);
    });
    return made;
  }

  private async use<T>(file: Blob, name: string, fn: (id: string) => Promise<T>): Promise<T> {
    try {
      return await fn((await this.copy(file, name, false)).id);
    } catch {
      return fn((await this.copy(file, name, true)).id);
    }
  }

  open(file: Blob, name: string, app: string | null = null): Promise<void> {
    return this.use(file, name, (id) => this.shell.invoke<void>("browser_file_open", { id, with: app }));
  }

  reveal(file: Blob, name: string): Promise<void> {
    return this.use(file, name, (id) => this.shell.invoke<void>("browser_file_reveal", { id }));
  }

  apps(file: Blob, name: string): Promise<FileApp[]> {
    return this.use(file, name, async (id) => (await this.shell.invoke<FileApp[] | null>("browser_file_apps", { id })) ?? []);
  }

  path(file: Blob, name: string): Promise<string> {
    return this.use(file, name, (id) => this.shell.invoke<string>("browser_file_path", { id }));
  }
}
