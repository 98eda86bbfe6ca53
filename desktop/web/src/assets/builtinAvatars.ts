// The built-in avatar set, picture n at index n - 1. Most pictures are files
// of their own among the embedded front-end files; seven travel inside the
// script as data addresses.

import a1 from './avatars/avatar_1.png'
import a2 from './avatars/avatar_2.png'
import a3 from './avatars/avatar_3.png'
import a4 from './avatars/avatar_4.png'
import a5 from './avatars/avatar_5.png'
import a6 from './avatars/avatar_6.png'
import a7 from './avatars/avatar_7.png'
import a8 from './avatars/avatar_8.png'
import a9 from './avatars/avatar_9.png'
import a10 from './avatars/avatar_10.png'
import a11 from './avatars/avatar_11.png?inline'
import a12 from './avatars/avatar_12.png?inline'
import a13 from './avatars/avatar_13.png?inline'
import a14 from './avatars/avatar_14.png'
import a15 from './avatars/avatar_15.png?inline'
import a16 from './avatars/avatar_16.png'
import a17 from './avatars/avatar_17.png'
import a18 from './avatars/avatar_18.png?inline'
import a19 from './avatars/avatar_19.png?inline'
import a20 from './avatars/avatar_20.png'
import a21 from './avatars/avatar_21.png'
import a22 from './avatars/avatar_22.png'
import a23 from './avatars/avatar_23.png'
import a24 from './avatars/avatar_24.png'
import a25 from './avatars/avatar_25.png'
import a26 from './avatars/avatar_26.png'
import a27 from './avatars/avatar_27.png'
import a28 from './avatars/avatar_28.png'
import a29 from './avatars/avatar_29.png'
import a30 from './avatars/avatar_30.png?inline'

export const BUILTIN_AVATARS: readonly string[] = Object.freeze([
  a1,
  a2,
  a3,
  a4,
  a5,
  a6,
  a7,
  a8,
  a9,
  a10,
  a11,
  a12,
  a13,
  a14,
  a15,
  a16,
  a17,
  a18,
  a19,
  a20,
  a21,
  a22,
  a23,
  a24,
  a25,
  a26,
  a27,
  a28,
  a29,
  a30,
])
