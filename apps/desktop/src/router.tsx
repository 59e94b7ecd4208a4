// A minimal router: a root route with child routes matched by path, views loaded on demand, and
// bootstrap data that carries the matches of a document rendered ahead of time.
import {
  createContext, lazy, Suspense, useContext, useSyncExternalStore, type ComponentType, type ReactNode,
} from "react";

export interface RouteDef {
  id: string;
  path: string;
  component: ComponentType;
  children: RouteDef[];
}

export function createRootRoute(options: { component: ComponentType }): RouteDef {
  return { id: "__root__", path: "", component: options.component, children: [] };
}

export function createRoute(options: { parent: RouteDef; path: string; component: ComponentType }): RouteDef {
  const route: RouteDef = { id: options.path, path: options.path, component: options.component, children: [] };
  options.parent.children.push(route);
  return route;
}

const subscribeNothing = () => () => {};

/**
 * A view loaded from another module on demand. Before hydration (and ahead of time) it renders
 * nothing; afterwards it loads the module and shows nothing while it loads.
 */
export function lazyRouteComponent<M extends Record<string, unknown>>(
  load: () => Promise<M>,
  exportName: keyof M & string = "component",
): ComponentType {
  const View = lazy(async () => ({ default: (await load())[exportName] as ComponentType }));
  return function LazyRoute() {
    const hydrated = useSyncExternalStore(subscribeNothing, () => true, () => false);
    if (!hydrated) return null;
    return (
      <Suspense fallback={null}>
        <View />
      </Suspense>
    );
  };
}

/** What the document rendered ahead of time carries for the router and the document shell. */
export interface Bootstrap {
  url: string;
  matches: string[];
  assets: { styles: string; modules: string[] };
}

export class Router {
  readonly root: RouteDef;
  readonly basepath: string;
  readonly bootstrap: Bootstrap;

  constructor(options: { routeTree: RouteDef; basepath?: string; bootstrap: Omit<Bootstrap, "matches"> }) {
    this.root = options.routeTree;
    this.basepath = options.basepath ?? "";
    const matches = this.match(options.bootstrap.url).map((r) => r.id);
    this.bootstrap = { ...options.bootstrap, matches };
  }

  /** The root route, then the child route whose path is the location's, if any. */
  match(url: string): RouteDef[] {
    const path = url.startsWith(this.basepath) ? url.slice(this.basepath.length) || "/" : url;
    const child = this.root.children.find((r) => r.path === path);
    return child ? [this.root, child] : [this.root];
  }
}

interface Matched {
  router: Router;
  rest: RouteDef[];
}

const RouterCtx = createContext<Matched | null>(null);

export function RouterProvider({ router }: { router: Router }): ReactNode {
  const matches = router.bootstrap.matches
    .map((id) => (id === router.root.id ? router.root : router.root.children.find((r) => r.id === id)))
    .filter((r): r is RouteDef => !!r);
  return <Level router={router} matches={matches} />;
}

function Level({ router, matches }: { router: Router; matches: RouteDef[] }) {
  if (matches.length === 0) return null;
  const [first, ...rest] = matches;
  const View = first.component;
  return (
    <RouterCtx.Provider value={{ router, rest }}>
      <View />
    </RouterCtx.Provider>
  );
}

/** Renders the next matched route inside the current one. */
export function Outlet() {
  const ctx = useContext(RouterCtx);
  if (!ctx) return null;
  return <Level router={ctx.router} matches={ctx.rest} />;
}

export function useRouter(): Router {
  const ctx = useContext(RouterCtx);
  if (!ctx) throw new Error("useRouter outside a router");
  return ctx.router;
}

/** The id of the script element holding the bootstrap data. */
export const BOOTSTRAP_ID = "__router";

export function bootstrapScript(data: Bootstrap): string {
  const json = JSON.stringify(data).replace(/</g, "\\u003c");
  return `<script id="${BOOTSTRAP_ID}" type="application/json">${json}</script>`;
}
