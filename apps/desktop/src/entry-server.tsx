// Renders the document ahead of time, at build time.
import { renderToString } from "react-dom/server";
import { createAppRouter } from "./app";
import { bootstrapScript, RouterProvider } from "./router";

export function renderDocument(assets: { styles: string; main: string; routes: string }): string {
  const router = createAppRouter({ url: "/", assets: { styles: assets.styles, modules: [assets.main, assets.routes] } });
  const html = renderToString(<RouterProvider router={router} />);
  const tail = bootstrapScript(router.bootstrap) + `<script type="module" async src="${assets.main}"></script>`;
  return "<!DOCTYPE html>" + html.replace("</body>", tail + "</body>");
}
