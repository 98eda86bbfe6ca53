// Default nicknames for a first run: one is picked for the web view's preferred
// language and stored as the device's nickname. Both lists are fixed and do
// not follow the language setting.

/** 300 names of Han characters: 299 of five characters and one of four. */
export const CHINESE_NICKNAMES: readonly string[] = [
  '懒洋洋的猫', '懒洋洋的熊', '懒洋洋的狗', '懒洋洋的兔', '懒洋洋的鹿', '懒洋洋的狐', '懒洋洋的羊', '懒洋洋的鸭', '懒洋洋的鹅', '懒洋洋的龟',
  '懒洋洋的鱼', '懒洋洋的鸟', '懒洋洋的猴', '懒洋洋的虎', '懒洋洋的狼', '爱睡觉的猫', '爱睡觉的熊', '爱睡觉的狗', '爱睡觉的兔', '爱睡觉的鹿',
  '爱睡觉的狐', '爱睡觉的羊', '爱睡觉的鸭', '爱睡觉的鹅', '爱睡觉的龟', '爱睡觉的鱼', '爱睡觉的鸟', '爱睡觉的猴', '爱睡觉的虎', '爱睡觉的狼',
  '会飞翔的猫', '会飞翔的熊', '会飞翔的狗', '会飞翔的兔', '会飞翔的鹿', '会飞翔的狐', '会飞翔的羊', '会飞翔的鸭', '会飞翔的鹅', '会飞翔的龟',
  '会飞翔的鱼', '会飞翔的鸟', '会飞翔的猴', '会飞翔的虎', '会飞翔的狼', '胖乎乎的猫', '胖乎乎的熊', '胖乎乎的狗', '胖乎乎的兔', '胖乎乎的鹿',
  '胖乎乎的狐', '胖乎乎的羊', '胖乎乎的鸭', '胖乎乎的鹅', '胖乎乎的龟', '胖乎乎的鱼', '胖乎乎的鸟', '胖乎乎的猴', '胖乎乎的虎', '胖乎乎的狼',
  '圆滚滚的猫', '圆滚滚的熊', '圆滚滚的狗', '圆滚滚的兔', '圆滚滚的鹿', '圆滚滚的狐', '圆滚滚的羊', '圆滚滚的鸭', '圆滚滚的鹅', '圆滚滚的龟',
  '圆滚滚的鱼', '圆滚滚的鸟', '圆滚滚的猴', '圆滚滚的虎', '圆滚滚的狼', '爱唱歌的猫', '爱唱歌的熊', '爱唱歌的狗', '爱唱歌的兔', '爱唱歌的鹿',
  '爱唱歌的狐', '爱唱歌的羊', '爱唱歌的鸭', '爱唱歌的鹅', '爱唱歌的龟', '爱唱歌的鱼', '爱唱歌的鸟', '爱唱歌的猴', '爱唱歌的虎', '爱唱歌的狼',
  '爱跳舞的猫', '爱跳舞的熊', '爱跳舞的狗', '爱跳舞的兔', '爱跳舞的鹿', '爱跳舞的狐', '爱跳舞的羊', '爱跳舞的鸭', '爱跳舞的鹅', '爱跳舞的龟',
  '爱跳舞的鱼', '爱跳舞的鸟', '爱跳舞的猴', '爱跳舞的虎', '爱跳舞的狼', '慢吞吞的猫', '慢吞吞的熊', '慢吞吞的狗', '慢吞吞的兔', '慢吞吞的鹿',
  '慢吞吞的狐', '慢吞吞的羊', '慢吞吞的鸭', '慢吞吞的鹅', '慢吞吞的龟', '慢吞吞的鱼', '慢吞吞的鸟', '慢吞吞的猴', '慢吞吞的虎', '慢吞吞的狼',
  '笑眯眯的猫', '笑眯眯的熊', '笑眯眯的狗', '笑眯眯的兔', '笑眯眯的鹿', '笑眯眯的狐', '笑眯眯的羊', '笑眯眯的鸭', '笑眯眯的鹅', '笑眯眯的龟',
  '笑眯眯的鱼', '笑眯眯的鸟', '笑眯眯的猴', '笑眯眯的虎', '笑眯眯的狼', '毛茸茸的猫', '毛茸茸的熊', '毛茸茸的狗', '毛茸茸的兔', '毛茸茸的鹿',
  '毛茸茸的狐', '毛茸茸的羊', '毛茸茸的鸭', '毛茸茸的鹅', '毛茸茸的龟', '毛茸茸的鱼', '毛茸茸的鸟', '毛茸茸的猴', '毛茸茸的虎', '毛茸茸的狼',
  '爱吃鱼的猫', '爱吃鱼的熊', '爱吃鱼的狗', '爱吃鱼的兔', '爱吃鱼的鹿', '爱吃鱼的狐', '爱吃鱼的羊', '爱吃鱼的鸭', '爱吃鱼的鹅', '爱吃鱼的龟',
  '爱吃鱼的鱼', '爱吃鱼的鸟', '爱吃鱼的猴', '爱吃鱼的虎', '爱吃鱼的狼', '爱画画的猫', '爱画画的熊', '爱画画的狗', '爱画画的兔', '爱画画的鹿',
  '爱画画的狐', '爱画画的羊', '爱画画的鸭', '爱画画的鹅', '爱画画的龟', '爱画画的鱼', '爱画画的鸟', '爱画画的猴', '爱画画的虎', '爱画画的狼',
  '会游泳的猫', '会游泳的熊', '会游泳的狗', '会游泳的兔', '会游泳的鹿', '会游泳的狐', '会游泳的羊', '会游泳的鸭', '会游泳的鹅', '会游泳的龟',
  '会游泳的鱼', '会游泳的鸟', '会游泳的猴', '会游泳的虎', '会游泳的狼', '爱发呆的猫', '爱发呆的熊', '爱发呆的狗', '爱发呆的兔', '爱发呆的鹿',
  '爱发呆的狐', '爱发呆的羊', '爱发呆的鸭', '爱发呆的鹅', '爱发呆的龟', '爱发呆的鱼', '爱发呆的鸟', '爱发呆的猴', '爱发呆的虎', '爱发呆的狼',
  '软绵绵的猫', '软绵绵的熊', '软绵绵的狗', '软绵绵的兔', '软绵绵的鹿', '软绵绵的狐', '软绵绵的羊', '软绵绵的鸭', '软绵绵的鹅', '软绵绵的龟',
  '软绵绵的鱼', '软绵绵的鸟', '软绵绵的猴', '软绵绵的虎', '软绵绵的狼', '爱散步的猫', '爱散步的熊', '爱散步的狗', '爱散步的兔', '爱散步的鹿',
  '爱散步的狐', '爱散步的羊', '爱散步的鸭', '爱散步的鹅', '爱散步的龟', '爱散步的鱼', '爱散步的鸟', '爱散步的猴', '爱散步的虎', '爱散步的狼',
  '亮晶晶的猫', '亮晶晶的熊', '亮晶晶的狗', '亮晶晶的兔', '亮晶晶的鹿', '亮晶晶的狐', '亮晶晶的羊', '亮晶晶的鸭', '亮晶晶的鹅', '亮晶晶的龟',
  '亮晶晶的鱼', '亮晶晶的鸟', '亮晶晶的猴', '亮晶晶的虎', '亮晶晶的狼', '爱看书的猫', '爱看书的熊', '爱看书的狗', '爱看书的兔', '爱看书的鹿',
  '爱看书的狐', '爱看书的羊', '爱看书的鸭', '爱看书的鹅', '爱看书的龟', '爱看书的鱼', '爱看书的鸟', '爱看书的猴', '爱看书的虎', '爱看书的狼',
  '小迷糊的猫', '小迷糊的熊', '小迷糊的狗', '小迷糊的兔', '小迷糊的鹿', '小迷糊的狐', '小迷糊的羊', '小迷糊的鸭', '小迷糊的鹅', '小迷糊的龟',
  '小迷糊的鱼', '小迷糊的鸟', '小迷糊的猴', '小迷糊的虎', '小迷糊的狼', '傻乎乎的猫', '傻乎乎的熊', '傻乎乎的狗', '傻乎乎的兔', '傻乎乎的鹿',
  '傻乎乎的狐', '傻乎乎的羊', '傻乎乎的鸭', '傻乎乎的鹅', '傻乎乎的龟', '傻乎乎的鱼', '傻乎乎的鸟', '傻乎乎的猴', '傻乎乎的虎', '橘猫布丁',]

/** 300 camel-case names of ASCII letters, 7 to 17 characters long. */
export const ENGLISH_NICKNAMES: readonly string[] = [
  'SleepyPanda', 'SleepyToast', 'SleepyMochi', 'SleepyNoodle', 'SleepyOtter', 'SleepyPickle', 'SleepyMuffin', 'SleepyWalrus', 'SleepyPenguin', 'SleepyDumpling',
  'SleepyHedgehog', 'SleepyBiscuit', 'SleepyPancake', 'SleepyKoala', 'SleepyOctopus', 'GrumpyPanda', 'GrumpyToast', 'GrumpyMochi', 'GrumpyNoodle', 'GrumpyOtter',
  'GrumpyPickle', 'GrumpyMuffin', 'GrumpyWalrus', 'GrumpyPenguin', 'GrumpyDumpling', 'GrumpyHedgehog', 'GrumpyBiscuit', 'GrumpyPancake', 'GrumpyKoala', 'GrumpyOctopus',
  'CozyPanda', 'CozyToast', 'CozyMochi', 'CozyNoodle', 'CozyOtter', 'CozyPickle', 'CozyMuffin', 'CozyWalrus', 'CozyPenguin', 'CozyDumpling',
  'CozyHedgehog', 'CozyBiscuit', 'CozyPancake', 'CozyKoala', 'CozyOctopus', 'FluffyPanda', 'FluffyToast', 'FluffyMochi', 'FluffyNoodle', 'FluffyOtter',
  'FluffyPickle', 'FluffyMuffin', 'FluffyWalrus', 'FluffyPenguin', 'FluffyDumpling', 'FluffyHedgehog', 'FluffyBiscuit', 'FluffyPancake', 'FluffyKoala', 'FluffyOctopus',
  'SunnyPanda', 'SunnyToast', 'SunnyMochi', 'SunnyNoodle', 'SunnyOtter', 'SunnyPickle', 'SunnyMuffin', 'SunnyWalrus', 'SunnyPenguin', 'SunnyDumpling',
  'SunnyHedgehog', 'SunnyBiscuit', 'SunnyPancake', 'SunnyKoala', 'SunnyOctopus', 'JollyPanda', 'JollyToast', 'JollyMochi', 'JollyNoodle', 'JollyOtter',
  'JollyPickle', 'JollyMuffin', 'JollyWalrus', 'JollyPenguin', 'JollyDumpling', 'JollyHedgehog', 'JollyBiscuit', 'JollyPancake', 'JollyKoala', 'JollyOctopus',
  'BouncyPanda', 'BouncyToast', 'BouncyMochi', 'BouncyNoodle', 'BouncyOtter', 'BouncyPickle', 'BouncyMuffin', 'BouncyWalrus', 'BouncyPenguin', 'BouncyDumpling',
  'BouncyHedgehog', 'BouncyBiscuit', 'BouncyPancake', 'BouncyKoala', 'BouncyOctopus', 'WittyPanda', 'WittyToast', 'WittyMochi', 'WittyNoodle', 'WittyOtter',
  'WittyPickle', 'WittyMuffin', 'WittyWalrus', 'WittyPenguin', 'WittyDumpling', 'WittyHedgehog', 'WittyBiscuit', 'WittyPancake', 'WittyKoala', 'WittyOctopus',
  'DizzyPanda', 'DizzyToast', 'DizzyMochi', 'DizzyNoodle', 'DizzyOtter', 'DizzyPickle', 'DizzyMuffin', 'DizzyWalrus', 'DizzyPenguin', 'DizzyDumpling',
  'DizzyHedgehog', 'DizzyBiscuit', 'DizzyPancake', 'DizzyKoala', 'DizzyOctopus', 'ChubbyPanda', 'ChubbyToast', 'ChubbyMochi', 'ChubbyNoodle', 'ChubbyOtter',
  'ChubbyPickle', 'ChubbyMuffin', 'ChubbyWalrus', 'ChubbyPenguin', 'ChubbyDumpling', 'ChubbyHedgehog', 'ChubbyBiscuit', 'ChubbyPancake', 'ChubbyKoala', 'ChubbyOctopus',
  'MellowPanda', 'MellowToast', 'MellowMochi', 'MellowNoodle', 'MellowOtter', 'MellowPickle', 'MellowMuffin', 'MellowWalrus', 'MellowPenguin', 'MellowDumpling',
  'MellowHedgehog', 'MellowBiscuit', 'MellowPancake', 'MellowKoala', 'MellowOctopus', 'SnappyPanda', 'SnappyToast', 'SnappyMochi', 'SnappyNoodle', 'SnappyOtter',
  'SnappyPickle', 'SnappyMuffin', 'SnappyWalrus', 'SnappyPenguin', 'SnappyDumpling', 'SnappyHedgehog', 'SnappyBiscuit', 'SnappyPancake', 'SnappyKoala', 'SnappyOctopus',
  'BreezyPanda', 'BreezyToast', 'BreezyMochi', 'BreezyNoodle', 'BreezyOtter', 'BreezyPickle', 'BreezyMuffin', 'BreezyWalrus', 'BreezyPenguin', 'BreezyDumpling',
  'BreezyHedgehog', 'BreezyBiscuit', 'BreezyPancake', 'BreezyKoala', 'BreezyOctopus', 'CheeryPanda', 'CheeryToast', 'CheeryMochi', 'CheeryNoodle', 'CheeryOtter',
  'CheeryPickle', 'CheeryMuffin', 'CheeryWalrus', 'CheeryPenguin', 'CheeryDumpling', 'CheeryHedgehog', 'CheeryBiscuit', 'CheeryPancake', 'CheeryKoala', 'CheeryOctopus',
  'LuckyPanda', 'LuckyToast', 'LuckyMochi', 'LuckyNoodle', 'LuckyOtter', 'LuckyPickle', 'LuckyMuffin', 'LuckyWalrus', 'LuckyPenguin', 'LuckyDumpling',
  'LuckyHedgehog', 'LuckyBiscuit', 'LuckyPancake', 'LuckyKoala', 'LuckyOctopus', 'MistyPanda', 'MistyToast', 'MistyMochi', 'MistyNoodle', 'MistyOtter',
  'MistyPickle', 'MistyMuffin', 'MistyWalrus', 'MistyPenguin', 'MistyDumpling', 'MistyHedgehog', 'MistyBiscuit', 'MistyPancake', 'MistyKoala', 'MistyOctopus',
  'PeppyPanda', 'PeppyToast', 'PeppyMochi', 'PeppyNoodle', 'PeppyOtter', 'PeppyPickle', 'PeppyMuffin', 'PeppyWalrus', 'PeppyPenguin', 'PeppyDumpling',
  'PeppyHedgehog', 'PeppyBiscuit', 'PeppyPancake', 'PeppyKoala', 'PeppyOctopus', 'QuirkyPanda', 'QuirkyToast', 'QuirkyMochi', 'QuirkyNoodle', 'QuirkyOtter',
  'QuirkyPickle', 'QuirkyMuffin', 'QuirkyWalrus', 'QuirkyPenguin', 'QuirkyDumpling', 'QuirkyHedgehog', 'QuirkyBiscuit', 'QuirkyPancake', 'QuirkyKoala', 'QuirkyOctopus',
  'ZippyPanda', 'ZippyToast', 'ZippyMochi', 'ZippyNoodle', 'ZippyOtter', 'ZippyPickle', 'ZippyMuffin', 'ZippyWalrus', 'ZippyPenguin', 'ZippyDumpling',
  'ZippyHedgehog', 'ZippyBiscuit', 'ZippyPancake', 'ZippyKoala', 'ZippyOctopus', 'ToastyPanda', 'ToastyToast', 'ToastyMochi', 'ToastyNoodle', 'ToastyOtter',
  'ToastyPickle', 'ToastyMuffin', 'ToastyWalrus', 'ToastyPenguin', 'ToastyDumpling', 'ToastyHedgehog', 'ToastyBiscuit', 'ToastyPancake', 'ToastyKoala', 'ToastyOctopus',]

/** A name at a uniformly random index of the Chinese list when the language
 *  starts with "zh" (any case), else of the English list; no language counts as "en". */
export function pickDefaultNickname(language: string | null | undefined, random: () => number = Math.random): string {
  const list = (language || 'en').toLowerCase().startsWith('zh') ? CHINESE_NICKNAMES : ENGLISH_NICKNAMES
  const index = Math.min(list.length - 1, Math.max(0, Math.floor(random() * list.length)))
  return list[index]
}
