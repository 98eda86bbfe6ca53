import type { DeviceInfo } from '../../src/lib/records'

export function device(id: string, extra: Partial<DeviceInfo> = {}): DeviceInfo {
  return {
    id,
    name: id,
    platform: 'linux',
    ip: '10.0.0.1',
    port: 42425,
    fingerprint: 'ab',
    nickname: null,
    avatar: null,
    is_pinned: false,
    is_muted: false,
    is_hidden: false,
    remark: null,
    ...extra,
  }
}
