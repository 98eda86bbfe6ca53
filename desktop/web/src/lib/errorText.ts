// A failure as text: the shell's error string itself, else an error's
// message, else empty (the caller then shows its own fallback).
export function errorText(err: unknown): string {
  if (typeof err === 'string') return err
  const message = (err as { message?: unknown } | null)?.message
  return typeof message === 'string' ? message : ''
}
