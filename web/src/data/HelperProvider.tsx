// The data layer: the one owner of the state that more than one screen shows
// (settings, runtime picture, browser list, notice) and the one place that
// calls desktop commands. Screens read it through useHelper.
import { createContext, useContext, useEffect, useMemo, useRef, useState, type ReactNode } from "react";
import { createPreviewState, previewAnswer } from "../preview/answers";
import { createActions, type HelperActions } from "./actions";
import type { CallCommand } from "./commands";
import type { ConfigMerge } from "./merges";
import { NoticeTimer } from "./noticeTimer";
import { commandArgs, errorText, invokeShell, isDesktop, listenShell, type UnlistenFn } from "./shell";
import { StartupLoader, type StartupFailure } from "./startup";
import type { BrowserInfo, Config, RuntimeSnapshot } from "./types";

export const REFRESH_MS = 15000;

export interface HelperContextValue extends HelperActions {
  ready: boolean;
  isDesktop: boolean;
  config: Config | null;
  runtime: RuntimeSnapshot | null;
  browsers: BrowserInfo[];
  notice: string | null;
  setNotice: (text?: string | null) => void;
  // The failed first load, shown with a Retry until a later try succeeds.
  loadFailure: StartupFailure | null;
  retryLoad: () => void;
}

const HelperContext = createContext<HelperContextValue | null>(null);

type FirstLoad = [Config, RuntimeSnapshot, BrowserInfo[]];

function loadFirst(call: CallCommand): Promise<FirstLoad> {
  return Promise.all([
    call<Config>("get_config"),
    call<RuntimeSnapshot>("get_runtime_status"),
    call<BrowserInfo[]>("get_browser_availability"),
  ]);
}

// In the app the first load's calls go out as soon as this script runs, while
// React renders the loading view; the provider's first attempt takes them over.
let earlyLoad: Promise<FirstLoad> | null = isDesktop
  ? loadFirst(<T,>(name: Parameters<CallCommand>[0], args?: Record<string, unknown>) =>
      invokeShell<T>(name, commandArgs(args)),
    )
  : null;
// Its failure is reported by the attempt that takes it, not as an unhandled rejection.
earlyLoad?.catch(() => {});

export function useHelper(): HelperContextValue {
  const value = useContext(HelperContext);
  if (!value) throw new Error("useHelper outside provider");
  return value;
}

export function HelperProvider({ children }: { children: ReactNode }) {
  const [ready, setReady] = useState(false);
  const [config, setConfig] = useState<Config | null>(null);
  const [runtime, setRuntime] = useState<RuntimeSnapshot | null>(null);
  const [browsers, setBrowsers] = useState<BrowserInfo[]>([]);
  const [notice, setNoticeText] = useState<string | null>(null);
  const [loadFailure, setLoadFailure] = useState<StartupFailure | null>(null);

  // Created once with the provider and kept beside its state.
  const previewState = useRef(isDesktop ? null : createPreviewState()).current;
  const noticeTimer = useRef<NoticeTimer | null>(null);
  if (!noticeTimer.current) noticeTimer.current = new NoticeTimer(setNoticeText);
  const loader = useRef<StartupLoader<FirstLoad> | null>(null);

  const callCommand = useMemo<CallCommand>(
    () =>
      <T,>(name: Parameters<CallCommand>[0], args?: Record<string, unknown>): Promise<T> => {
        const sent = commandArgs(args);
        if (isDesktop) return invokeShell<T>(name, sent);
        return Promise.resolve().then(() => previewAnswer(previewState!, name, sent) as T);
      },
    [previewState],
  );

  const setNotice = useMemo(() => (text?: string | null) => noticeTimer.current!.set(text), []);

  const actions = useMemo(
    () =>
      createActions({
        call: callCommand,
        setConfig,
        mergeConfig: (merge: ConfigMerge) => setConfig((current) => merge(current)),
        setRuntime,
        setNotice,
      }),
    [callCommand, setNotice],
  );

  useEffect(() => {
    const poll = setInterval(() => {
      actions.refresh().catch(() => {});
    }, REFRESH_MS);
    const unlisten: UnlistenFn[] = [];
    let mounted = true;

    const subscribe = async () => {
      const onRuntime = await listenShell<RuntimeSnapshot>("runtime-status", setRuntime);
      const onConfig = await listenShell<Config>("config-changed", setConfig);
      if (mounted) {
        unlisten.push(onRuntime, onConfig);
      } else {
        onRuntime();
        onConfig();
      }
    };

    const startup = new StartupLoader(
      () => {
        const load = earlyLoad ?? loadFirst(callCommand);
        earlyLoad = null;
        return load;
      },
      ([loadedConfig, loadedRuntime, loadedBrowsers]) => {
        setConfig(loadedConfig);
        setRuntime(loadedRuntime);
        setBrowsers(loadedBrowsers);
        setLoadFailure(null);
        setReady(true);
        if (isDesktop) subscribe().catch(() => {});
      },
      setLoadFailure,
      errorText,
    );
    loader.current = startup;
    startup.start();

    return () => {
      mounted = false;
      startup.stop();
      clearInterval(poll);
      unlisten.splice(0).forEach((fn) => fn());
      noticeTimer.current?.cancel();
    };
  }, [actions, callCommand]);

  const value: HelperContextValue = {
    ...actions,
    ready,
    isDesktop,
    config,
    runtime,
    browsers,
    notice,
    setNotice,
    loadFailure,
    retryLoad: () => loader.current?.retryNow(),
  };

  return <HelperContext.Provider value={value}>{children}</HelperContext.Provider>;
}
