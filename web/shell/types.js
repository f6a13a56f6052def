// The shapes of the messages the bridge exchanges with the native side over /ipc.

/**
 * A command call, sent as a text frame.
 * @typedef {object} InvokeRequest
 * @property {number} id  unique on this page; the answer carries it back
 * @property {string} cmd  the command name, exactly as the page wrote it
 * @property {Record<string, unknown>} args  the argument object ({} when none)
 */

/**
 * The JSON header of a command call with a raw byte body. The binary frame is a
 * 4-byte big-endian length of this header in UTF-8, the header, then the bytes.
 * @typedef {object} BinaryInvokeHeader
 * @property {number} id
 * @property {string} cmd
 */

/**
 * A successful answer.
 * @typedef {object} OkAnswer
 * @property {number} id  the id of the call
 * @property {unknown} ok  the command's value (null when it has none)
 */

/**
 * A failed answer; the page's promise rejects with `err` unchanged.
 * @typedef {object} ErrAnswer
 * @property {number} id
 * @property {string} err  the error text
 */

/** @typedef {OkAnswer | ErrAnswer} Answer */

/**
 * An event pushed by the native side, only for names this socket subscribed to
 * (with "plugin:event|listen" {event}, answered with a numeric listener id;
 * undone with "plugin:event|unlisten" {event, eventId}).
 * @typedef {object} EventPush
 * @property {string} event
 * @property {unknown} payload
 */

/**
 * An event the page emits, sent as a text frame and never answered.
 * @typedef {object} PageEmit
 * @property {string} emit  the event name
 * @property {unknown} payload  null when the event has none
 */

/**
 * What a listener receives for each event.
 * @typedef {object} LumoraEvent
 * @property {string} event  the event name
 * @property {number} id  the native side's listener id of this page's subscription
 * @property {unknown} payload  the event's JSON payload
 */

/** @typedef {(event: LumoraEvent) => unknown} EventCallback */

/**
 * Stops one listener; resolves once the native side was told (never rejects).
 * @typedef {() => Promise<void>} UnlistenFn
 */

export {};
