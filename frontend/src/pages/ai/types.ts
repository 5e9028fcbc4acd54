// Records the AI configuration page reads from, and sends to, the back end.

export interface SuggestedModel {
  id: string;
  name: string;
  description?: string | null;
  context_window: number | null;
  max_tokens: number | null;
  recommended?: boolean;
}

export interface OfficialProvider {
  id: string;
  name: string;
  default_base_url: string | null;
  api_type: string;
  suggested_models: SuggestedModel[];
  requires_api_key: boolean;
  docs_url?: string | null;
}

export interface ConfiguredModel {
  full_id: string;
  id: string;
  name: string;
  api_type: string | null;
  context_window?: number | null;
  max_tokens?: number | null;
  is_primary: boolean;
}

export interface ConfiguredProvider {
  name: string;
  base_url: string;
  api_key_masked: string | null;
  has_api_key: boolean;
  models: ConfiguredModel[];
}

export interface AiConfigOverview {
  primary_model: string | null;
  configured_providers: ConfiguredProvider[];
  available_models?: string[];
}

/** One model as `save_provider` takes it; the key order is the one the back end documents. */
export interface ModelConfig {
  id: string;
  name: string;
  api: string;
  input: string[];
  contextWindow: number;
  maxTokens: number;
  reasoning: boolean;
  cost: null;
}

export type ToastType = "success" | "error";
export type ShowToast = (message: string, type: ToastType) => void;

export const API_TYPES = [
  { value: "openai-completions", label: "OpenAI 兼容" },
  { value: "anthropic-messages", label: "Anthropic 兼容" },
] as const;

export const DEFAULT_API_TYPE = "openai-completions";
export const DEFAULT_OLLAMA_URL = "http://localhost:11434";

/** Error text of a rejected command call: the shell rejects with the bare text. */
export function errorText(error: unknown): string {
  return error instanceof Error ? error.message : String(error);
}
