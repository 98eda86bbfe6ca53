// Quotes of text messages: the record the composer sends with a reply, the
// quote read back from a payload, and the rule that shortens a quoted text.

import type { ChatMessage, Payload } from './records'
import { fileDisplayName } from './fileMessage'
import { shortenName, shortenText } from './shortName'
import { CORRUPTED_PAYLOAD } from './messagePayload'

export const QUOTE_WIDTH = 48
export const QUOTE_PREVIEW_LIMIT = 200

export interface QuoteRecord {
  message_id: string
  author: string
  type: string
  preview: string
}

/** A file name keeps its extension; any other text its beginning and "...". */
export function shortenForQuote(text: string, type: string): string {
  return type === 'file' ? shortenName(text, QUOTE_WIDTH) : shortenText(text, QUOTE_WIDTH)
}

function objectOf(payload: Payload): Record<string, unknown> | null {
  return payload !== null && typeof payload === 'object' && !Array.isArray(payload) ? payload : null
}

/** The text a message shows: the corrupted text, else the payload's `text`, else the raw payload. */
export function messageText(message: Pick<ChatMessage, 'payload'> & { payloadParsed: Payload }, corruptedText: string): string {
  const payload = objectOf(message.payloadParsed)
  if (payload?.[CORRUPTED_PAYLOAD] === true) return corruptedText
  if (typeof payload?.text === 'string') return payload.text
  return typeof message.payload === 'string' ? message.payload : ''
}

export interface QuoteNames {
  myName: string
  peerName: string
  /** Texts of "file.corruptedMessage" and "file.file". */
  corruptedText: string
  fileFallback: string
}

/** The quote sent with a reply to `message`; the preview is cut to 200 characters. */
export function buildQuoteRecord(message: ChatMessage, names: QuoteNames): QuoteRecord {
  const preview = message.msg_type === 'file' ? fileDisplayName(message, names.fileFallback) : messageText(message, names.corruptedText)
  return {
    message_id: message.id,
    author: message.direction === 'outgoing' ? names.myName : names.peerName,
    type: message.msg_type,
    preview: Array.from(preview).slice(0, QUOTE_PREVIEW_LIMIT).join(''),
  }
}

/** The quote of a text message's payload: an object whose `preview` is text, else null. */
export function readQuote(payload: Payload): QuoteRecord | null {
  const quote = objectOf(payload)?.quote
  if (quote === null || typeof quote !== 'object' || Array.isArray(quote)) return null
  const q = quote as Record<string, unknown>
  if (typeof q.preview !== 'string') return null
  const text = (v: unknown, otherwise: string) => (typeof v === 'string' ? v : otherwise)
  return { message_id: text(q.message_id, ''), author: text(q.author, ''), type: text(q.type, 'text'), preview: q.preview }
}
