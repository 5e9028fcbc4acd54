// Shapes of the command results the front end reads. Keys are the ones the back end writes.

export interface ServiceStatus {
  running: boolean;
  pid: number | null;
  port: number;
  uptime_seconds: number | null;
  memory_mb: number | null;
  cpu_percent: number | null;
}

/** The installer's environment check (`check_environment`). */
export interface EnvironmentStatus {
  node_installed: boolean;
  node_version: string | null;
  node_version_ok: boolean;
  git_installed: boolean;
  veltrane_installed: boolean;
  qq_plugin_installed: boolean;
  wecom_plugin_installed: boolean;
  ddingtalk_plugin_installed: boolean;
  veltrane_version: string | null;
  config_dir_exists: boolean;
  ready: boolean;
}

/** The answer of an installation or update of the agent. */
export interface InstallResult {
  success: boolean;
  message: string;
  error: string | null;
}

export interface SystemInfo {
  os: string;
  os_version: string;
  arch: string;
  veltrane_installed: boolean;
  veltrane_version: string | null;
  node_version: string | null;
  config_dir: string;
}

export interface DiagnosticResult {
  name: string;
  passed: boolean;
  message: string;
  suggestion: string | null;
}

export interface AiTestResult {
  success: boolean;
  provider: string;
  model: string;
  response: string | null;
  error: string | null;
  latency_ms: number | null;
}

export interface ChannelTestResult {
  success: boolean;
  channel: string;
  message: string;
  error: string | null;
}

export interface ChannelConfig {
  id: string;
  channel_type: string;
  enabled: boolean;
  config: Record<string, unknown>;
}
