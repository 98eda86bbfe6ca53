// The crop square of the avatar picker: the chosen image scaled and moved so
// that it always covers the whole square. x and y are the image's top-left
// corner relative to the square, in pixels; the image shows at W x scale by
// H x scale.

export const CROP_SIZE = 280
export const MAX_ZOOM = 5
export const WHEEL_STEP = 0.05
export const AVATAR_SIZE = 128

export interface Crop {
  width: number
  height: number
  scale: number
  minScale: number
  x: number
  y: number
}

/** The shorter side fills the square; the image is centred. */
export function initialCrop(width: number, height: number): Crop {
  const scale = CROP_SIZE / Math.min(width, height)
  return {
    width,
    height,
    scale,
    minScale: scale,
    x: (CROP_SIZE - width * scale) / 2,
    y: (CROP_SIZE - height * scale) / 2,
  }
}

/** Moves the image back so that no part of the square is left uncovered. */
export function clampCrop(c: Crop): Crop {
  return {
    ...c,
    x: Math.min(0, Math.max(CROP_SIZE - c.width * c.scale, c.x)),
    y: Math.min(0, Math.max(CROP_SIZE - c.height * c.scale, c.y)),
  }
}

function boundScale(c: Crop, scale: number): number {
  return Math.min(c.minScale * MAX_ZOOM, Math.max(c.minScale, scale))
}

/** One wheel step: a positive vertical delta zooms out, any other in; the square's centre stays put. */
export function wheelZoom(c: Crop, deltaY: number): Crop {
  const next = boundScale(c, c.scale + (deltaY > 0 ? -WHEEL_STEP : WHEEL_STEP))
  const half = CROP_SIZE / 2
  const ratio = next / c.scale
  return clampCrop({ ...c, scale: next, x: half - (half - c.x) * ratio, y: half - (half - c.y) * ratio })
}

/** The slider's value: the top-left corner stays where it was. */
export function sliderZoom(c: Crop, scale: number): Crop {
  return clampCrop({ ...c, scale: boundScale(c, scale) })
}

/** A drag from the start position by the pointer's movement. */
export function dragTo(c: Crop, startX: number, startY: number, dx: number, dy: number): Crop {
  return clampCrop({ ...c, x: startX + dx, y: startY + dy })
}

/** The part of the image (in image pixels) that fills the square. */
export function sourceSquare(c: Crop): { sx: number; sy: number; side: number } {
  return { sx: -c.x / c.scale, sy: -c.y / c.scale, side: CROP_SIZE / c.scale }
}
