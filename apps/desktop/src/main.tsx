// The page's boot: build the router from the document's bootstrap data and take the document over.
import "./styles.css";
import { hydrateRoot } from "react-dom/client";
import { createAppRouter } from "./app";
import { BOOTSTRAP_ID, RouterProvider, type Bootstrap } from "./router";

const data = JSON.parse(document.getElementById(BOOTSTRAP_ID)?.textContent ?? "null") as Bootstrap | null;
const router = createAppRouter({
  url: data?.url ?? location.pathname,
  assets: data?.assets ?? { styles: "", modules: [] },
});
hydrateRoot(document, <RouterProvider router={router} />);
