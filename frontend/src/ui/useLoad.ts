import { useEffect, useState } from "react";

import { problemOf, type Problem } from "../problems";

// What a page asks the backend for when it shows: the answer once it came,
// or the failure in plain words. A later answer of an earlier ask is
// dropped.
export function useLoad<T>(load: () => Promise<T>, deps: readonly unknown[]): { value: T | null; problem: Problem | null } {
  const [state, setState] = useState<{ value: T | null; problem: Problem | null }>({ value: null, problem: null });
  useEffect(() => {
    let live = true;
    load().then(
      (value) => live && setState({ value, problem: null }),
      (error: unknown) => live && setState({ value: null, problem: problemOf(error) }),
    );
    return () => {
      live = false;
    };
    // The caller names what the ask depends on.
  }, deps);
  return state;
}
