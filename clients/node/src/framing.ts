// The wire format: a four-byte big-endian length, not counting itself, then that many bytes.

/** The daemon refuses a declared length above this, and a reply never exceeds it. */
export const MAX_MESSAGE_LENGTH = 16 * 1024 * 1024;

export function frame(payload: Buffer): Buffer {
  const prefix = Buffer.alloc(4);
  prefix.writeUInt32BE(payload.length);
  return Buffer.concat([prefix, payload]);
}

/** A declared length above the bound: nothing after it can be read. */
export class FrameLengthError extends Error {
  constructor(readonly length: number) {
    super(`Invalid message length: ${length}`);
  }
}

/**
 * Bytes received and not yet cut into messages. Chunks are kept as they came and joined
 * only when a whole message is there, so a large reply is copied once.
 */
export class FrameReader {
  private chunks: Buffer[] = [];
  private size = 0;

  append(data: Buffer): void {
    this.chunks.push(data);
    this.size += data.length;
  }

  /** True while part of a message has come and the rest has not. */
  get partial(): boolean {
    return this.size > 0;
  }

  /**
   * The next whole message, or undefined while it is incomplete. A zero length is skipped
   * as the daemon skips it; a length above the bound throws FrameLengthError.
   */
  take(): Buffer | undefined {
    for (;;) {
      if (this.size < 4) {
        return undefined;
      }
      const length = this.peekLength();
      if (length > MAX_MESSAGE_LENGTH) {
        throw new FrameLengthError(length);
      }
      if (this.size < 4 + length) {
        return undefined;
      }
      const whole = this.chunks.length === 1 ? this.chunks[0] : Buffer.concat(this.chunks, this.size);
      const message = whole.subarray(4, 4 + length);
      const rest = whole.subarray(4 + length);
      this.chunks = rest.length > 0 ? [rest] : [];
      this.size = rest.length;
      if (length > 0) {
        return message;
      }
    }
  }

  private peekLength(): number {
    if (this.chunks[0].length < 4) {
      this.chunks = [Buffer.concat(this.chunks, this.size)];
    }
    return this.chunks[0].readUInt32BE(0);
  }
}
