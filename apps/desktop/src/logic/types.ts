export type * from "../../core/api/types";
import type { HostState } from "../../core/api/types";
export type DeskState = HostState["host"]["desk"];
