// Chinese message table; same paths as the English one (the type keeps them in step).
import type { MessageSchema } from './en'

export const zhCN: MessageSchema = {
  app: {
    name: 'Quellet',
  },
}
