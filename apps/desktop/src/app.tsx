// The route tree and the document shell that the root route renders.
import { createRootRoute, createRoute, lazyRouteComponent, Outlet, Router, useRouter, type Bootstrap } from "./router";

function Document() {
  const { assets } = useRouter().bootstrap;
  return (
    <html lang="en">
      <head>
        <meta charSet="utf-8" />
        <title>velmor host</title>
        <link rel="stylesheet" href={assets.styles} />
        {assets.modules.map((href) => (
          <link key={href} rel="modulepreload" href={href} fetchPriority="low" />
        ))}
      </head>
      <body>
        <Outlet />
      </body>
    </html>
  );
}

export const rootRoute = createRootRoute({ component: Document });

export const IndexRoute = createRoute({
  parent: rootRoute,
  path: "/",
  component: lazyRouteComponent(() => import("./routes"), "component"),
});

export function createAppRouter(bootstrap: Omit<Bootstrap, "matches">): Router {
  return new Router({ routeTree: rootRoute, basepath: "", bootstrap });
}
