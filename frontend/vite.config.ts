/// <reference types="vitest/config" />
import react from "@vitejs/plugin-react";
import { defineConfig, type Plugin } from "vite";
import type { OutputBundle, OutputChunk } from "rollup";

// Names the module files of the chat page and of the frame around the pages
// in the entry page, so the chat preload boot script can fetch them ahead
// of the chat without knowing the build's file names.
function chatModulesMeta(): Plugin {
  return {
    name: "zelvo-chat-modules",
    apply: "build",
    transformIndexHtml: {
      order: "post",
      handler(_html, ctx) {
        const bundle = ctx.bundle as OutputBundle | undefined;
        if (!bundle) return [];
        const chunks = Object.values(bundle).filter((c): c is OutputChunk => c.type === "chunk");
        // The chunk that holds a module: its own, or one it shares.
        const holding = (path: string) => {
          const chunk = chunks.find((c) => Object.keys(c.modules).some((id) => id.replace(/\\/g, "/").endsWith(path)));
          if (!chunk) throw new Error(`${path} is in no chunk`);
          return chunk;
        };
        const files = new Set<string>();
        const visit = (chunk: OutputChunk) => {
          if (chunk.isEntry || files.has(chunk.fileName)) return;
          files.add(chunk.fileName);
          for (const name of chunk.imports) {
            const next = bundle[name];
            if (next?.type === "chunk") visit(next);
          }
        };
        visit(holding("/src/ui/AppFrame.tsx"));
        visit(holding("/src/pages/ChatPage.tsx"));
        const content = [...files].map((f) => `/${f}`).join(" ");
        return [{ tag: "meta", attrs: { name: "zelvo-chat-modules", content }, injectTo: "head-prepend" }];
      },
    },
  };
}

// The shell serves the build from its asset table under a policy that admits
// only listed scripts, so the build must not emit inline scripts: the
// module preload helper stays inside the entry chunk, and the boot scripts
// are plain files from public/.
export default defineConfig({
  plugins: [react(), chatModulesMeta()],
  base: "/",
  build: {
    outDir: "dist",
    target: "es2022",
    assetsInlineLimit: 0,
    modulePreload: { polyfill: false },
  },
  server: { port: 5173, strictPort: true },
  test: {
    environment: "jsdom",
    // A bound against a hang, not a speed check: a busy machine is slow.
    testTimeout: 30_000,
    // One test file per core. Vitest's default leaves a core to its own main
    // process, which mostly waits: on a two-core machine that ran the files
    // one after another.
    maxWorkers: "100%",
    setupFiles: ["src/testSetup.ts"],
    include: ["src/**/*.test.{ts,tsx}"],
  },
});
