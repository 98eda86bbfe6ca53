// English message table. Both tables hold the same paths in the same order;
// texts are plain (placeholders in braces, no plural forms, no markup).
export const en = {
  app: {
    name: 'Varrowick',
  },
}

export type MessageSchema = typeof en
