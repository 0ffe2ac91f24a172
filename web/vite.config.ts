import { defineConfig } from "vite";

// The server answers /api itself; during `npm run dev` Vite forwards it to a running server
// (ORDVENA_API, default the address scripts/run.sh listens on).
export default defineConfig({
  esbuild: { jsx: "automatic", jsxImportSource: "preact" },
  build: {
    target: "es2020",
    // Everything is loaded from files: the native mode's Content-Security-Policy forbids inline code.
    assetsInlineLimit: 0,
    modulePreload: { polyfill: false },
  },
  server: {
    proxy: { "/api": process.env.ORDVENA_API ?? "http://127.0.0.1:8080" },
  },
});
