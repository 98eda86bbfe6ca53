// The application logo, 512 x 512, shown by the settings dialog's about card.
import icon from './icon.png'

export const APP_ICON: string = icon
