// Files that other parts of the page hand to the chat's message box (the
// browser panel's screenshots). The chat page takes them while it is on
// screen and able to attach files; otherwise nobody does, and the giver
// deals with the file itself.

export type ChatFileTaker = (files: File[]) => boolean;

export class ChatIntake {
  private taker: ChatFileTaker | null = null;

  // While the chat is mounted; the returned function lets go.
  register(taker: ChatFileTaker): () => void {
    this.taker = taker;
    return () => {
      if (this.taker === taker) this.taker = null;
    };
  }

  // Whether the chat took the files.
  offer(files: File[]): boolean {
    return this.taker !== null && this.taker(files);
  }
}

// The page's one chat.
export const chatIntake = new ChatIntake();
